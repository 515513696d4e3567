// A custom-mode store as a watch holds it, written back from the JSON its reader makes of it
// with the store itself as the store read, as a save of the modes just read does. Byte 0 picks
// the converters' model (its value modulo 10) and, for stores whose modes show apps, the apps
// area (its value divided by 10, modulo 3): held whole, holding no apps, or not read. The rest
// is the area from its start, read as a driver reads it (the header, then the body its header
// announces, the rest of the area erased). A store the reader takes comes back byte for byte,
// or the save is refused: it is never written changed. Modes that show apps are read as after
// a failed apps read, their apps bare references:
// - the apps area held whole: the store and apps area are first made what a save of the modes
//   with drawn apps writes over the store; both come back byte for byte;
// - no apps: the apps area is not written, and the store comes back byte for byte;
// - not read: the save answers that failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/binaryarea/ModeAppsToSave.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The models of the JSON road: "Wren" stores no mode ids and no groups, the others both.
const char* const kModels[] = {"Wren",    "Grebe",  "Siskin",  "Linnet", "Moa",
                               "Bunting", "Avocet", "Kestrel", "Egret",  "Petrel"};

constexpr std::size_t kArea = 10240;
// Apps drawn for the references: more would only make the apps area larger.
constexpr std::int64_t kMostApps = 64;

enum class AppsHeld { kWhole, kNone, kNotRead };

std::size_t appsAreaSize(const std::string& model) { return model == "Wren" ? 20000 : 200000; }

// The apps a read of the apps area gives (each with its "Index"), for references up to the
// highest the modes show; empty where they show one past kMostApps.
ltjson::Json drawnApps(const std::string& model, const ltjson::Json& modes) {
    std::int64_t highest = -1;
    for (const ltjson::Json& mode : modes["CustomModes"].array_items())
        Vellum::forEachKelvorAppInMode(mode, [&highest](const ltjson::Json::map& app) {
            const auto index = app.find("Index");
            if (index != app.end()) highest = std::max(highest, index->second.int_value());
        });
    std::vector<ltjson::Json> apps;
    for (std::int64_t i = 0; i <= highest && highest < kMostApps; ++i) {
        ltjson::Json::array binary;
        for (std::int64_t k = 0; k <= i % 5; ++k) binary.emplace_back(static_cast<int>(i + k));
        apps.emplace_back(ltjson::Json::object{{"ActivityID", static_cast<int>(i % 7)},
                                               {"Name", "A" + std::to_string(i)},
                                               {"Binary", std::move(binary)}});
    }
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    ltjson::Json read = ltjson::Json::array{};
    if (!apps.empty() &&
        Vellum::AppsAreaConverter::createBinary(model, apps, appsAreaSize(model), image, blocks))
        Vellum::AppsAreaConverter::parse(model, image, false, read);
    return read;
}

// The save of `modes` over `store` with `held` as the apps area read again: the store and apps
// area it writes; false where it refuses.
bool save(const std::string& model, const ltjson::Json& modes,
          const std::vector<unsigned char>& store, const ltjson::Json& held,
          std::vector<unsigned char>& image, bool& appsWritten, std::vector<unsigned char>& apps) {
    Vellum::ModeAppsToSave toSave;
    const auto readApps = [&held](ltjson::Json& out) {
        out = held;
        return DEVICE_RESULT_OK;
    };
    if (Vellum::modeAppsToSave(modes, readApps, toSave) != DEVICE_RESULT_OK) return false;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!Vellum::CustomModesAreaConverter::createBinary(model, toSave.modes, kArea, image, blocks,
                                                        store))
        return false;
    appsWritten = toSave.writeApps;
    blocks.clear();
    return !appsWritten || Vellum::AppsAreaConverter::createBinary(
                               model, toSave.apps, appsAreaSize(model), apps, blocks);
}

// Modes that show apps, read from `area` as after a failed apps read.
void checkModesWithApps(const std::string& model, AppsHeld held,
                        const std::vector<unsigned char>& area, const ltjson::Json& read) {
    std::vector<unsigned char> image;
    std::vector<unsigned char> apps;
    bool appsWritten = false;
    if (held == AppsHeld::kNotRead) {
        Vellum::ModeAppsToSave toSave;
        const auto refused = [](ltjson::Json&) { return DEVICE_RESULT_ERROR_TIMEOUT; };
        check(Vellum::modeAppsToSave(read, refused, toSave) == DEVICE_RESULT_ERROR_TIMEOUT);
        return;
    }
    if (held == AppsHeld::kNone) {
        if (!save(model, read, area, ltjson::Json::array{}, image, appsWritten, apps)) return;
        check(!appsWritten && image == area);
        return;
    }
    // The store and apps area a save of the modes with their apps writes.
    const ltjson::Json drawn = drawnApps(model, read);
    if (drawn.array_items().empty()) return;
    const ltjson::Json withApps =
        Vellum::CustomModesAreaConverter::addAppsToCustomModes(read, drawn.array_items());
    std::vector<unsigned char> store;
    std::vector<unsigned char> appsArea;
    if (!save(model, withApps, area, drawn, store, appsWritten, appsArea)) return;
    if (!appsWritten) return;
    if (!Vellum::CustomModesAreaConverter::keepsWhole(model, store)) return;
    const ltjson::Json bare = Vellum::CustomModesAreaConverter::parse(model, store);
    if (bare.type() != ltjson::Json::OBJECT) return;
    ltjson::Json heldApps;
    check(Vellum::AppsAreaConverter::parse(model, appsArea, false, heldApps));
    // The save after the failed read writes what the save after a read with the apps writes,
    // and both give the two areas back.
    const ltjson::Json readWithApps =
        Vellum::CustomModesAreaConverter::addAppsToCustomModes(bare, heldApps.array_items());
    std::vector<unsigned char> imageWithApps;
    std::vector<unsigned char> appsWithApps;
    bool writtenWithApps = false;
    const bool saved = save(model, bare, store, heldApps, image, appsWritten, apps);
    check(saved ==
          save(model, readWithApps, store, heldApps, imageWithApps, writtenWithApps, appsWithApps));
    if (!saved) return;
    check(image == imageWithApps && appsWritten == writtenWithApps && apps == appsWithApps);
    check(image == store && appsWritten && apps == appsArea);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Damaged stores are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 5) return 0;
    const char* model = kModels[data[0] % std::size(kModels)];
    const auto held = static_cast<AppsHeld>(data[0] / std::size(kModels) % 3);
    ++data;
    --size;

    std::vector<unsigned char> area(kArea, 0xFF);
    std::copy(data, data + std::min(size, kArea), area.begin());
    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::CustomModesAreaConverter::getDataPosition(area, offset, length);
    // An erased header, or a body past the area: the driver reads nothing it could keep.
    if (length == 0 || offset + length > kArea) return 0;
    std::fill(area.begin() + static_cast<long>(offset + length), area.end(), 0xFF);

    // A store whose records do not give its bytes back is refused by the save; not worth a
    // parse here.
    if (!Vellum::CustomModesAreaConverter::keepsWhole(model, area)) return 0;
    const ltjson::Json read = Vellum::CustomModesAreaConverter::parse(model, area);
    if (read.type() != ltjson::Json::OBJECT) return 0;
    if (Vellum::CustomModesAreaConverter::containsApps(read)) {
        checkModesWithApps(model, held, area, read);
        return 0;
    }
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!Vellum::CustomModesAreaConverter::createBinary(model, read, kArea, image, blocks, area))
        return 0;
    check(image == area);
    return 0;
}
