// Apps-area images as a watch returns them, through the position getters and the parser in
// both layouts. Whatever parses from a valid header must build back into an area of the same
// size and parse again to the same apps (names only ever shortened at a cut-off character).
// The same bytes as a custom modes area: through its position getter and parser for the
// layouts of the models, and what parses builds again into an area of the image's size
// within the bounds of the area, or is refused.
// The same bytes as a waypoints area and as a routes area, through their getters and parsers:
// parsed waypoints build again into an area of the image's size; parsed routes go the driver's
// way (their waypoints into a waypoints area, parsed again and joined to the routes) and build
// again into a routes area that parses to as many routes and points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "legacy/device/nspdevice/Navigation.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void roundTrip(const std::string& model, const std::vector<unsigned char>& image,
               const ltjson::Json& apps) {
    std::vector<unsigned char> rebuilt;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    check(Vellum::AppsAreaConverter::createBinary(model, apps.array_items(), image.size(), rebuilt,
                                                  blocks));
    check(rebuilt.size() == image.size() && blocks.size() == 1 && blocks[0].offset == 0 &&
          blocks[0].size <= image.size());

    ltjson::Json again;
    check(Vellum::AppsAreaConverter::parse(model, rebuilt, false, again));
    const auto& before = apps.array_items();
    const auto& after = again.array_items();
    check(before.size() == after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        check(before[i]["Binary"] == after[i]["Binary"]);
        check(before[i]["ActivityID"] == after[i]["ActivityID"]);
        check(before[i]["Index"] == after[i]["Index"]);
        const std::string& name = before[i]["Name"].string_value();
        const std::string& kept = after[i]["Name"].string_value();
        check(name.compare(0, kept.size(), kept) == 0);
    }
}

void customModes(const std::vector<unsigned char>& image) {
    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::CustomModesAreaConverter::getDataPosition(image, offset, length);
    check(offset == 0 ? length == 0 : offset == 4 && length <= 0xFFFF);
    for (const std::string model : {"Wren", "SkyCuff", "Grebe", "Moa"}) {
        const ltjson::Json modes = Vellum::CustomModesAreaConverter::parse(model, image);
        if (modes.type() == ltjson::Json::NUL) continue;
        check(modes.type() == ltjson::Json::OBJECT);
        std::vector<unsigned char> rebuilt;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        if (!Vellum::CustomModesAreaConverter::createBinary(model, modes, image.size(), rebuilt,
                                                            blocks))
            continue;
        check(rebuilt.size() == image.size() && blocks.size() == 1 && blocks[0].offset == 0 &&
              blocks[0].size < image.size());
    }
}

// Parsed waypoints carry degrees, written ones 1e-7 degree.
ltjson::Json toWritten(const ltjson::Json& parsed) {
    ltjson::Json::array written;
    for (const ltjson::Json& waypoint : parsed.array_items()) {
        ltjson::Json::object object = waypoint.object_items();
        for (auto& member : object)
            if (member.first == "Latitude" || member.first == "Longitude")
                member.second = Vellum::degreesTo10E7th(member.second.number_value());
        written.emplace_back(std::move(object));
    }
    return ltjson::Json(std::move(written));
}

ltjson::Json waypointsArea(const std::vector<unsigned char>& image) {
    using Vellum::WaypointsAreaConverter;
    unsigned int offset = 0;
    unsigned long length = 0;
    WaypointsAreaConverter::getWaypointPosition(image, offset, length);
    check(offset == 0 ? length == 0 : offset == 32 && (length == 52 || length == 54));
    const uint16_t count = WaypointsAreaConverter::getWaypointCount(image);
    ltjson::Json kept;
    for (const bool mapped : {false, true}) {
        const ltjson::Json waypoints = WaypointsAreaConverter::parse(image, mapped);
        check(waypoints.type() == ltjson::Json::ARRAY);
        const size_t parsed = waypoints.array_items().size();
        check(parsed == 0 || parsed == count);
        kept = waypoints;
        if (parsed == 0) continue;
        std::vector<unsigned char> rebuilt;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        check(WaypointsAreaConverter::createBinary(toWritten(waypoints), image.size(), rebuilt,
                                                   blocks, length == 54, mapped));
        check(rebuilt.size() == image.size());
        check(WaypointsAreaConverter::parse(rebuilt, mapped).array_items().size() == parsed);
    }
    return kept;
}

size_t pointCount(const ltjson::Json& routes) {
    size_t points = 0;
    for (const ltjson::Json& route : routes.array_items())
        points += route["RoutePoints"].array_items().size();
    return points;
}

void routesArea(const std::vector<unsigned char>& image, const ltjson::Json& waypoints) {
    using Vellum::RoutesAreaConverter;
    using Vellum::WaypointsAreaConverter;
    RoutesAreaConverter::hasExtraStore(image);
    RoutesAreaConverter::getRouteCount(image);
    RoutesAreaConverter::getRoutePointCount(image);
    RoutesAreaConverter::getWaypointCount(image);
    const ltjson::Json routes = RoutesAreaConverter::parse(image, waypoints);
    check(routes.type() == ltjson::Json::ARRAY);
    if (routes.array_items().empty()) return;

    const ltjson::Json points = WaypointsAreaConverter::convertRoutePoints(routes);
    // Null for a position off the globe.
    if (points.type() == ltjson::Json::NUL || points.array_items().size() > 0xFFFF) return;
    std::vector<unsigned char> area;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    check(WaypointsAreaConverter::createBinary(points, 32 + 52 * points.array_items().size(), area,
                                               blocks, false, true));
    const ltjson::Json joined =
        RoutesAreaConverter::parse(image, WaypointsAreaConverter::parse(area, true));
    check(joined.array_items().size() == routes.array_items().size());

    std::vector<unsigned char> rebuilt;
    blocks.clear();
    if (!RoutesAreaConverter::createBinary(joined, 130000, rebuilt, blocks, true)) return;
    const ltjson::Json again = RoutesAreaConverter::parse(rebuilt, ltjson::Json());
    check(again.array_items().size() == routes.array_items().size());
    check(pointCount(again) == pointCount(routes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    const std::vector<unsigned char> image(data, data + size);
    for (const std::string model : {"Wren", "Moa"}) {
        unsigned int offset = 0;
        unsigned long length = 0;
        Vellum::AppsAreaConverter::getAppsCount(image);
        Vellum::AppsAreaConverter::getAppsOffsetsPosition(model, image, offset, length);
        Vellum::AppsAreaConverter::getDataPosition(model, image, offset, length);

        ltjson::Json unique;
        Vellum::AppsAreaConverter::parse(model, image, true, unique);
        ltjson::Json all;
        // An erased or damaged header parses as no apps whatever the image's size, so only
        // an image with apps has room for the rebuilt one.
        if (Vellum::AppsAreaConverter::parse(model, image, false, all) &&
            Vellum::AppsAreaConverter::getAppsCount(image) != 0)
            roundTrip(model, image, all);
    }
    customModes(image);
    routesArea(image, waypointsArea(image));
    return 0;
}
