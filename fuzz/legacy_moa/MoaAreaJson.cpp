// The Moa driver's JSON loads on area images as a watch returns them: the first byte picks
// the routes road (a waypoints area and a routes area, each region filled from the input where
// the reads would put it, the rest erased) or the custom-modes road (a custom-modes image and
// an apps image, the apps joined into the modes; the modes written back onto the image they were
// read from). Whatever the bytes, the result is a JSON
// value of the expected kind and nothing is read past an image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kWaypointsArea = 8192;
constexpr std::size_t kRoutesArea = 131072;

void check(bool condition) {
    if (!condition) std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::size_t word() { return byte() | static_cast<std::size_t>(byte()) << 8; }
    // Copies up to `limit` bytes into `area` at `offset`.
    void fill(Bytes& area, std::size_t offset, std::size_t limit) {
        const std::size_t n = std::min({limit, size, area.size() - offset});
        std::copy(data, data + n, area.begin() + static_cast<long>(offset));
        data += n;
        size -= n;
    }
};

void routesRoad(Input& input, bool typeMapping) {
    Bytes waypointsArea(kWaypointsArea, 0xFF);
    input.fill(waypointsArea, 0, 6);
    input.fill(waypointsArea, 32, input.word() % (kWaypointsArea - 32));
    const ltjson::Json waypoints =
        Vellum::WaypointsAreaConverter::parse(waypointsArea, typeMapping);
    check(waypoints.type() == ltjson::Json::ARRAY);

    Bytes routesArea(kRoutesArea, 0xFF);
    input.fill(routesArea, Vellum::kRouteStore_HeaderOffset, 32);
    input.fill(routesArea, Vellum::kRouteStore_RouteTableOffset, input.word() % 2600);
    input.fill(routesArea, Vellum::kRouteStore_PointTableOffset, input.word());
    input.fill(routesArea, Vellum::kRouteStore_ExtraTableOffset, input.word() % 1000);
    input.fill(routesArea, Vellum::kRouteStore_WaypointIndexTableOffset, input.word());
    const ltjson::Json routes = Vellum::RoutesAreaConverter::parse(routesArea, waypoints);
    check(routes.type() == ltjson::Json::ARRAY);
}

void customModesRoad(Input& input, const std::string& model) {
    Bytes modesImage(input.word() % 4096);
    input.fill(modesImage, 0, modesImage.size());
    const ltjson::Json modes = Vellum::CustomModesAreaConverter::parse(model, modesImage);
    // The modes written back onto the bytes they were read from, as a save does.
    if (modes.type() == ltjson::Json::OBJECT) {
        Bytes image;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        Vellum::CustomModesAreaConverter::createBinary(model, modes, 8192, image, blocks,
                                                       modesImage);
    }
    if (!Vellum::CustomModesAreaConverter::containsApps(modes)) return;
    Bytes appsImage(input.size);
    input.fill(appsImage, 0, appsImage.size());
    ltjson::Json apps;
    if (!Vellum::AppsAreaConverter::parse(model, appsImage, false, apps)) return;
    check(apps.type() == ltjson::Json::ARRAY);
    if (apps.array_items().empty()) return;
    const ltjson::Json joined =
        Vellum::CustomModesAreaConverter::addAppsToCustomModes(modes, apps.array_items());
    check(joined.type() == modes.type());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    Input input{data, size};
    const std::uint8_t choice = input.byte();
    if (choice & 0x01)
        customModesRoad(input, (choice & 0x02) ? "Bunting" : "Moa");
    else
        routesRoad(input, (choice & 0x02) != 0);
    return 0;
}
