// A custom-mode store as a watch holds it, read and written back twice through the JSON road as
// the sport-mode service does it: a read, an edit and a save, then the document the service
// holds after that save (or a read afresh where it holds none), a second edit and a second
// save. Byte 0 picks the converters' model (its value modulo 10) and, for stores whose modes
// show apps, the apps area (its value divided by 10, modulo 3): held whole, holding no apps, or
// not read. The rest is the area from its start, read as a driver reads it (the header, then
// the body its header announces, the rest of the area erased). The bytes of the input after
// the body draw the edits and the apps reads that fail: two bytes an edit (what, and where),
// then one whose low bits fail the apps read of the second read and of the second save.
//
// A store the reader takes comes back byte for byte from a save of the modes as read, or the
// save is refused: it is never written changed. Modes that show apps are read as after a failed
// apps read, their apps bare references, and the service's road is played beside a watch whose
// apps always read (the store and apps area first made what a save of the modes with drawn
// apps writes, where the apps area is held whole):
// - each save of the service's road refuses or writes what the same save writes beside it,
//   both areas byte for byte: no app is written without its code, and no mode takes another
//   mode's app;
// - a save refused writes nothing; a save whose apps cannot be read again is refused;
// - a store a save wrote is one the next save can keep whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/binaryarea/ModeAppsToSave.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ltjson::Json;
using Vellum::AppsAreaConverter;
using Vellum::CustomModesAreaConverter;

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

// An app with its code; `n` tells the apps apart.
Json app(std::int64_t n, const std::string& name) {
    Json::array binary;
    for (std::int64_t k = 0; k <= n % 5; ++k) binary.emplace_back(static_cast<int>(n + k));
    return Json::object{{"ActivityID", static_cast<int>(n % 7)},
                        {"Name", name + std::to_string(n)},
                        {"Binary", std::move(binary)}};
}

// What the two roads of one input compute alike, computed once: the input's model is one.
struct Once {
    std::map<std::string, Bytes> appsImages;
    std::map<Bytes, Json> appsRead;
    std::map<Bytes, bool> keptWhole;
    void clear() {
        appsImages.clear();
        appsRead.clear();
        keptWhole.clear();
    }
};
Once once;

// The apps area image that holds `apps`; empty where it cannot be made.
Bytes appsImage(const std::string& model, const std::vector<Json>& apps) {
    const auto [at, made] = once.appsImages.emplace(Json(apps).dump(), Bytes());
    if (!made) return at->second;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!AppsAreaConverter::createBinary(model, apps, appsAreaSize(model), at->second, blocks))
        at->second.clear();
    return at->second;
}

// The apps a read of the apps area gives, each with its "Index".
Json appsOf(const std::string& model, const Bytes& image) {
    const auto [at, made] = once.appsRead.emplace(image, Json::array{});
    if (made && !image.empty()) check(AppsAreaConverter::parse(model, image, false, at->second));
    return at->second;
}

bool keepsWhole(const std::string& model, const Bytes& store) {
    const auto [at, made] = once.keptWhole.emplace(store, false);
    if (made) at->second = CustomModesAreaConverter::keepsWhole(model, store);
    return at->second;
}

// The apps drawn for references up to the highest the modes show; none where they show one
// past kMostApps.
std::vector<Json> drawnApps(const Json& modes) {
    std::int64_t highest = -1;
    for (const Json& mode : modes["CustomModes"].array_items())
        Vellum::forEachKelvorAppInMode(mode, [&highest](const Json::map& shown) {
            const auto index = shown.find("Index");
            if (index != shown.end()) highest = std::max(highest, index->second.int_value());
        });
    std::vector<Json> apps;
    for (std::int64_t i = 0; i <= highest && highest < kMostApps; ++i) apps.push_back(app(i, "A"));
    return apps;
}

// What the watch holds: the custom-modes area and the apps area.
struct Held {
    Bytes store;
    Bytes apps;
    bool operator==(const Held& other) const {
        return store == other.store && apps == other.apps;
    }
};

// The modes as a driver reads them: with their apps where the apps area reads and holds some.
Json readModes(const std::string& model, const Held& held, bool appsRead) {
    const Json modes = CustomModesAreaConverter::parse(model, held.store);
    if (!appsRead || !CustomModesAreaConverter::containsApps(modes)) return modes;
    const Json apps = appsOf(model, held.apps);
    if (apps.array_items().empty()) return modes;
    return CustomModesAreaConverter::addAppsToCustomModes(modes, apps.array_items());
}

// A driver's save of `modes` over what the watch holds, the apps area read again where the
// modes show an app without its code: the custom-modes area is written, then the apps area,
// as the drivers do. False where it refuses (whatever it wrote before).
bool save(const std::string& model, const Json& modes, Held& held, bool appsRead) {
    Bytes asRead = held.store;
    if (CustomModesAreaConverter::isErased(asRead))
        asRead.clear();
    else if (!keepsWhole(model, asRead))
        return false;
    Vellum::ModeAppsToSave toSave;
    const auto readApps = [&](Json& out) {
        if (!appsRead) return DEVICE_RESULT_ERROR_TIMEOUT;
        out = appsOf(model, held.apps);
        return DEVICE_RESULT_OK;
    };
    if (Vellum::modeAppsToSave(modes, readApps, toSave) != DEVICE_RESULT_OK) return false;
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!CustomModesAreaConverter::createBinary(model, toSave.modes, kArea, image, blocks, asRead))
        return false;
    held.store = std::move(image);
    if (!toSave.writeApps) return true;
    Bytes apps = appsImage(model, toSave.apps);
    if (apps.empty()) return false;
    held.apps = std::move(apps);
    return true;
}

// The sport-mode service over one watch: the document it holds between requests.
struct Service {
    const std::string& model;
    Held held;
    std::optional<Json> kept;

    // The document a request starts from: the one held, or the watch's read afresh.
    Json document(bool appsRead) {
        if (kept) return *kept;
        const Json read =
            CustomModesAreaConverter::withPlacesAsRead(readModes(model, held, appsRead));
        keep(read);
        return read;
    }
    // A document the watch holds is kept, but one that shows an app as a bare reference.
    void keep(const Json& document) {
        if (Vellum::showsBareAppReferences(document))
            kept.reset();
        else
            kept = document;
    }
    bool write(const Json& document, bool appsRead) {
        if (!save(model, document, held, appsRead)) {
            kept.reset();
            return false;
        }
        keep(CustomModesAreaConverter::withPlacesAsRead(document));
        return true;
    }
};

Json::array modesOf(const Json& document) { return document["CustomModes"].array_items(); }

Json withModes(const Json& document, Json::array modes) {
    Json::map out = document.map_items();
    out["CustomModes"] = Json(std::move(modes));
    return Json(std::move(out));
}

// The document with one edit of a client: `what` picks it, `where` the mode and the field.
Json edited(const Json& document, std::uint8_t what, std::uint8_t where) {
    Json::array modes = modesOf(document);
    if (modes.empty() || modes.size() > 64) return document;
    const std::size_t at = where % modes.size();
    Json::map mode = modes[at].map_items();
    switch (what % 6) {
        case 0:
            return document;
        case 1: {
            // The mode goes, and the groups name it no more.
            const Json id = mode["CustomModeID"];
            modes.erase(modes.begin() + static_cast<long>(at));
            Json::map out = withModes(document, std::move(modes)).map_items();
            Json::array groups;
            for (const Json& group : out["CustomModeGroups"].array_items()) {
                Json::map kept = group.map_items();
                Json::array ids;
                for (const Json& named : group["CustomModeIDs"].array_items())
                    if (named != id) ids.push_back(named);
                kept["CustomModeIDs"] = Json(std::move(ids));
                groups.emplace_back(std::move(kept));
            }
            if (out.count("CustomModeGroups")) out["CustomModeGroups"] = Json(std::move(groups));
            return Json(std::move(out));
        }
        case 2:
            mode["Name"] = "E" + std::to_string(where);
            break;
        case 3:
        case 4: {
            // A field of the first display shows a new app with its code (3) or none (4).
            Json::array displays = mode["Displays"].array_items();
            if (displays.empty()) return document;
            Json::map display = displays[0].map_items();
            Json::array fields = display["Fields"].array_items();
            if (fields.empty()) return document;
            Json::map field = fields[(where / 8) % fields.size()].map_items();
            if (what % 6 == 3) {
                field["ValueFormat"] = nullptr;
                field["ValueAggregate"] = nullptr;
                field["ValueWindow"] = nullptr;
                field["KelvorApp"] = app(100 + where % 100, "N");
            } else {
                field.erase("KelvorApp");
                field["ValueFormat"] = "HeartRate";
                field["ValueAggregate"] = "Current";
                field["ValueWindow"] = "Move";
            }
            fields[(where / 8) % fields.size()] = Json(std::move(field));
            display["Fields"] = Json(std::move(fields));
            displays[0] = Json(std::move(display));
            mode["Displays"] = Json(std::move(displays));
            break;
        }
        case 5: {
            // The mode moves to the front.
            const Json moved = modes[at];
            modes.erase(modes.begin() + static_cast<long>(at));
            modes.insert(modes.begin(), moved);
            return withModes(document, std::move(modes));
        }
    }
    modes[at] = Json(std::move(mode));
    return withModes(document, std::move(modes));
}

// The script's byte at `at`; 0 past its end.
std::uint8_t scriptAt(const std::vector<std::uint8_t>& script, std::size_t at) {
    return at < script.size() ? script[at] : 0;
}

// Modes that show apps, read from `area` as after a failed apps read, edited and saved twice.
void checkModesWithApps(const std::string& model, AppsHeld held, const Bytes& area,
                        const std::vector<std::uint8_t>& script) {
    Held start{area, {}};
    if (held == AppsHeld::kNone) {
        start.apps = appsImage(model, {});
        check(!start.apps.empty());
    } else {
        // The store and apps area a save of the modes with their apps writes.
        const Json read = CustomModesAreaConverter::parse(model, area);
        const std::vector<Json> apps = drawnApps(read);
        if (apps.empty()) return;
        const Json drawn = appsOf(model, appsImage(model, apps));
        if (drawn.array_items().empty()) return;
        start.apps = appsImage(model, apps);
        if (!save(model, CustomModesAreaConverter::addAppsToCustomModes(read, drawn.array_items()),
                  start, true))
            return;
        // The service's own save makes a store that its next save keeps.
        check(keepsWhole(model, start.store));
    }
    Service service{model, start, std::nullopt};
    // Beside it, a watch whose apps always read.
    Service beside{model, start, std::nullopt};
    const std::uint8_t fails = scriptAt(script, 4);
    for (int step = 0; step < 2; ++step) {
        const std::uint8_t what = scriptAt(script, 2 * step);
        const std::uint8_t where = scriptAt(script, 2 * step + 1);
        // The first read fails its apps read; the second as the script says.
        const bool readsApps = step == 1 && (fails & 1) == 0;
        const bool savesApps = step == 0 ? held != AppsHeld::kNotRead : (fails & 2) == 0;
        const Json document = edited(service.document(readsApps), what, where);
        const Json besideDocument = edited(beside.document(true), what, where);
        const Held before = service.held;
        const bool saved = service.write(document, savesApps);
        // A save refused writes nothing, and one whose apps cannot be read again is refused.
        if (!saved) check(service.held == before);
        if (!savesApps && Vellum::showsBareAppReferences(document)) {
            check(!saved);
            beside.kept.reset();
            continue;
        }
        check(beside.write(besideDocument, true) == saved);
        check(service.held == beside.held);
        if (saved) check(keepsWhole(model, service.held.store));
        // The watch beside starts the next request from the watch, too, where the service
        // does.
        if (!service.kept) beside.kept.reset();
    }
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

    Bytes area(kArea, 0xFF);
    std::copy(data, data + std::min(size, kArea), area.begin());
    unsigned int offset = 0;
    unsigned long length = 0;
    CustomModesAreaConverter::getDataPosition(area, offset, length);
    // An erased header, or a body past the area: the driver reads nothing it could keep.
    if (length == 0 || offset + length > kArea) return 0;
    std::fill(area.begin() + static_cast<long>(offset + length), area.end(), 0xFF);
    const std::size_t end = offset + length;
    const std::vector<std::uint8_t> script(data + std::min(size, end),
                                           data + std::min(size, end + 5));

    // A store whose records do not give its bytes back is refused by the save; not worth a
    // parse here.
    once.clear();
    if (!keepsWhole(model, area)) return 0;
    const Json read = CustomModesAreaConverter::parse(model, area);
    if (read.type() != Json::OBJECT) return 0;
    if (CustomModesAreaConverter::containsApps(read)) {
        checkModesWithApps(model, held, area, script);
        return 0;
    }
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!CustomModesAreaConverter::createBinary(model, read, kArea, image, blocks, area)) return 0;
    check(image == area);
    return 0;
}
