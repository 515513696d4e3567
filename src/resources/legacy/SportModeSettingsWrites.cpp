/*
 * Changes or creates one custom mode in a watch's sport-mode document, either its settings or its
 * displays. Both writes go the same way: take the content out of the body, find the watch, check
 * the content against its limits, read the document, build a changed copy and save that. The first
 * step that fails ends the write with its own response, so nothing reaches the watch's document
 * before the checks have passed.
 */
#include "resources/legacy/SportModeSettingsWrites.h"

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeDocument.h"
#include "resources/legacy/SportModeGroupWrites.h"
#include "resources/legacy/SportModeKeys.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Vellum {
namespace SportModes {

using namespace SportModeKeys;

namespace {

using KDX::Response;
using Array = ltjson::Json::array;
using Object = ltjson::Json::object;

// These two hold for every model, unlike the limits that come with the watch.
const std::size_t kMaxFields = 3;
const std::size_t kMaxBottomItems = 5;

Response ok() { return Response(KDX::OK, {}, {}, {}); }
Response refused(std::string text) {
    return Response::makeError(KDX::BAD_REQUEST, std::move(text));
}

bool isArray(const ltjson::Json& value) { return value.type() == ltjson::Json::ARRAY; }
bool isNull(const ltjson::Json& value) { return value.type() == ltjson::Json::NUL; }

bool isMode(const ltjson::Json& mode, unsigned int id) {
    return mode[kModeIDKey].uint_value() == id;
}

// Builds a new document from the groups as they were and the given modes; other top-level members
// are not carried over.
ltjson::Json withModes(const ltjson::Json& document, Array modes) {
    return ltjson::Json(Object{{kCustomModeGroupsKey, document[kCustomModeGroupsKey]},
                               {kCustomModesKey, std::move(modes)}});
}

// Returns the text of the refusal, or an empty string for a field that passes. A null "Fields"
// counts as no items, so the limit of 5 concerns the "Bottom" field alone.
std::string checkField(const ltjson::Json& field) {
    const ltjson::Json& id = field[kIDKey];
    if (id.type() != ltjson::Json::STRING) return "Invalid field ID";
    const ltjson::Json& items = field[kFieldsKey];
    if (isNull(items)) return {};
    if (id.string_value() != kFieldIDBottom) {
        return std::string("Only ") + kFieldIDBottom + " field may contain " + kFieldsKey +
               "-element";
    }
    if (!isArray(items)) return std::string(kFieldsKey) + "-field not an array";
    if (items.array_items().size() > kMaxBottomItems) {
        return std::string("Too many items in ") + kFieldsKey + "-array (max " +
               std::to_string(kMaxBottomItems) + ")";
    }
    return {};
}

// Accepts two shapes: an envelope {"Settings":{"CustomModes":[...]}} with at most one mode, or the
// mode's members directly as the body. An empty envelope leaves settings as it came in; for a
// stored mode that means only a new timestamp, for an unknown one a refusal over the missing
// mandatory fields.
bool getSettingsFromBody(const ltjson::Json& body, Members& settings) {
    const ltjson::Json& envelope = body[kSettingsKey][kCustomModesKey];
    if (isArray(envelope)) {
        const Array& modes = envelope.array_items();
        if (modes.size() >= 2) return false;
        if (modes.size() == 1) settings = modes.front().map_items();
        return true;
    }
    settings = body.map_items();
    return true;
}

// Checks what the request alone can show. Whether the mandatory fields are needed depends on the
// mode being stored already, so changeSettings checks those.
Response checkSettings(const Members& settings, unsigned int id, bool utf8,
                       unsigned char nameBytes) {
    const auto name = settings.find(kNameKey);
    if (name != settings.end()) {
        std::string error = nameError(name->second, utf8, nameBytes);
        if (!error.empty()) return refused(std::move(error));
    }
    const auto given = settings.find(kModeIDKey);
    // Compared as double, so that 5.5 in the body is not cut down to match id 5 in the path. An id
    // that is not a number passes here, because changeSettings replaces or drops it.
    if (given != settings.end() && given->second.type() == ltjson::Json::NUMBER &&
        given->second.number_value() != static_cast<double>(id)) {
        return refused("Mode id conflict");
    }
    // Displays go through putDisplays, which has its own checks and its own timestamp; taken here
    // they would get past both.
    if (settings.count(kDisplaysKey) != 0) return refused("Displays not allowed among settings");
    return ok();
}

// Works on a copy of the mode array, so the document stays as read, and changed is assigned only
// on success.
Response changeSettings(const ltjson::Json& document, const Members& settings, unsigned int id,
                        const SportModeLimits& limits, std::uint32_t now, ltjson::Json& changed) {
    Array modes = document[kCustomModesKey].array_items();
    Members members = settings;
    // The service's own member: a client cannot give a mode another's place.
    members.erase(CustomModesAreaConverter::kPlaceAsReadKey);
    // Set after the request's members are copied, so a timestamp sent by the client does not
    // survive.
    members[kSettingsTimestampKey] = now;
    const auto stored = std::find_if(modes.begin(), modes.end(),
                                     [id](const ltjson::Json& mode) { return isMode(mode, id); });
    if (stored != modes.end()) {
        Object replacement = merged(*stored, members);
        // The path names the mode: a "CustomModeID" of another type in the request must not
        // take its place, or the mode would lose its id on the watch.
        setMember(replacement, kModeIDKey, id);
        *stored = ltjson::Json(std::move(replacement));
    } else {
        // The limit applies to adding only, so a stored mode can still be changed when the watch
        // is full. With a limit of 5, a mode is added while 4 are stored and refused once there
        // are 5.
        if (modes.size() >= limits.customModes) {
            return refused("Already maximum amount of custom modes (max " +
                           std::to_string(limits.customModes) + ")");
        }
        if (members.count(kActivityIDKey) == 0 || members.count(kNameKey) == 0) {
            return refused(std::string("Missing mandatory field (") + kActivityIDKey + " or " +
                           kNameKey + ")");
        }
        // The id comes from the object that the members are merged into, so the request's own
        // copy, whatever its type, must go first.
        members.erase(kModeIDKey);
        // A mode created from settings has no displays yet. This mirrors changeDisplays, which
        // gives a new mode a null settings timestamp.
        members[kDisplaysTimestampKey] = nullptr;
        modes.emplace_back(merged(ltjson::Json(Object{{kModeIDKey, id}}), members));
    }
    changed = withModes(document, std::move(modes));
    return ok();
}

// Accepts the same envelope as the settings, or a bare array of displays as the body. An envelope
// without modes yields an empty list, which changeDisplays then stores, while a mode whose
// "Displays" is no array is refused.
bool getDisplaysFromBody(const ltjson::Json& body, std::vector<ltjson::Json>& displays) {
    const ltjson::Json& envelope = body[kSettingsKey][kCustomModesKey];
    if (isArray(envelope)) {
        const Array& modes = envelope.array_items();
        displays.clear();
        if (modes.empty()) return true;
        const ltjson::Json& list = modes.front()[kDisplaysKey];
        if (!isArray(list)) return false;
        displays = list.array_items();
        return true;
    }
    if (!isArray(body)) return false;
    displays = body.array_items();
    return true;
}

// Goes over the displays twice: first for the number and shape of the fields, then for the apps in
// them. An app is therefore looked at only after the fields of all displays have passed.
Response checkDisplays(const std::vector<ltjson::Json>& displays, const SportModeLimits& limits) {
    if (displays.size() > limits.displays) {
        return refused("Too many displays (max " + std::to_string(limits.displays) + ")");
    }
    for (const auto& display : displays) {
        const ltjson::Json& fields = display[kFieldsKey];
        if (!isArray(fields)) continue;
        if (fields.array_items().size() > kMaxFields) {
            return refused("Too many fields in display (max " + std::to_string(kMaxFields) + ")");
        }
        for (const auto& field : fields.array_items()) {
            const std::string error = checkField(field);
            if (!error.empty()) return refused(error);
        }
    }

    // One list for all displays of the request, so an app shown twice counts once. With a limit of
    // 2, the apps A, B, A leave two hashes and pass; A, B, C leave three and are refused.
    std::vector<unsigned long> hashes;
    std::string error;
    const auto check = [&](const ltjson::Json& holder) {
        const ltjson::Json& app = holder[kKelvorAppKey];
        // A holder without an app passes, even on a model that refuses apps.
        return isNull(app) || validateApp(hashes, app, limits.apps, error);
    };
    for (const auto& display : displays) {
        for (const auto& field : display[kFieldsKey].array_items()) {
            if (!check(field)) return refused(error);
            // An app may sit on the field or on one of its nested items. The first pass has made
            // sure that this is either null or an array of at most 5.
            const ltjson::Json& items = field[kFieldsKey];
            if (isNull(items)) continue;
            for (const auto& item : items.array_items()) {
                if (!check(item)) return refused(error);
            }
        }
    }
    // Compared after the walk, not inside it, so that the message can tell the full number of
    // different apps requested.
    if (hashes.size() > limits.apps) {
        return refused("Too many Kelvor apps (max " + std::to_string(limits.apps) + " requested " +
                       std::to_string(hashes.size()) + ")");
    }
    return ok();
}

// Replaces the list of displays as a whole instead of merging it, and keeps the mode's other
// members, its settings timestamp among them. It has no failing outcome, so it returns the
// document directly.
ltjson::Json changeDisplays(const ltjson::Json& document, const std::vector<ltjson::Json>& displays,
                            unsigned int id, std::uint32_t now) {
    Array modes = document[kCustomModesKey].array_items();
    const auto stored = std::find_if(modes.begin(), modes.end(),
                                     [id](const ltjson::Json& mode) { return isMode(mode, id); });
    if (stored != modes.end()) {
        Object replacement =
            stored->type() == ltjson::Json::OBJECT ? stored->object_items() : Object();
        setMember(replacement, kDisplaysTimestampKey, now);
        setMember(replacement, kDisplaysKey, Array(displays));
        *stored = ltjson::Json(std::move(replacement));
    } else {
        // The watch's driver answers for a mode that has displays only.
        modes.emplace_back(Object{{kModeIDKey, id},
                                  {kSettingsTimestampKey, nullptr},
                                  {kDisplaysTimestampKey, now},
                                  {kDisplaysKey, Array(displays)}});
    }
    return withModes(document, std::move(modes));
}

}  // namespace

// Stops at the first fault with hashes unchanged. "ActivityID" and "Name" may be absent but need
// the right type when present; "Binary" must be there and be an array.
bool validateApp(std::vector<unsigned long>& hashes, const ltjson::Json& app, unsigned char maxApps,
                 std::string& error) {
    // Comes first, so that a model without apps gives this answer even for a malformed app.
    if (maxApps == 0) {
        error = "Kelvor apps not supported by the device";
        return false;
    }
    if (app.type() != ltjson::Json::OBJECT) {
        error = std::string("Invalid ") + kKelvorAppKey + " field type";
        return false;
    }
    const ltjson::Json::map members = app.map_items();
    const auto activity = members.find(kActivityIDKey);
    if (activity != members.end() && activity->second.type() != ltjson::Json::NUMBER) {
        error = std::string("Invalid ") + kActivityIDKey + " field type";
        return false;
    }
    const auto name = members.find(kNameKey);
    if (name != members.end() && name->second.type() != ltjson::Json::STRING) {
        error = std::string("Invalid ") + kNameKey + " field type";
        return false;
    }
    const auto binary = members.find(kBinaryKey);
    if (binary == members.end()) {
        error = std::string("Missing ") + kBinaryKey + " field";
        return false;
    }
    if (!isArray(binary->second)) {
        error = std::string("Invalid ") + kBinaryKey + " field type";
        return false;
    }
    // The hash stands for the app's identity: two apps with the same hash take up one place in the
    // count.
    const unsigned long hash = AppsAreaConverter::calcAppHash(members);
    if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    return true;
}

// The body's shape is judged before the watch is looked up, so a malformed body gets a 400 even
// for an unknown serial, and a refused name or id costs no reading of the document.
Response putSettings(SportModeAccess& access, const std::string& serial, unsigned int id,
                     const ltjson::Json& body) {
    Members settings;
    if (!getSettingsFromBody(body, settings)) return refused("Invalid contract");
    SportModeAccess::Watch watch;
    if (!access.findWatch(serial, watch)) {
        return Response::makeError(KDX::INTERNAL_SERVER_ERROR, "Device not found");
    }
    const Response checked = checkSettings(settings, id, watch.utf8, watch.limits.nameBytes);
    if (checked.status() != KDX::OK) return checked;
    ltjson::Json modes;
    const Response read = readModes(access, serial, modes);
    if (read.status() != KDX::OK) return read;
    // Read once, so that the timestamp stored in the mode and the one answered to the client are
    // the same.
    const std::uint32_t now = access.now();
    ltjson::Json changed;
    const Response made = changeSettings(modes, settings, id, watch.limits, now, changed);
    if (made.status() != KDX::OK) return made;
    const Response saved = access.save(serial, changed);
    if (saved.status() != KDX::OK) return saved;
    return Response(KDX::OK, ltjson::Json(now).dump(), {}, {});
}

// Follows the steps of putSettings, with the check needing only the limits and not the id. An
// empty list is valid and leaves the mode without displays.
Response putDisplays(SportModeAccess& access, const std::string& serial, unsigned int id,
                     const ltjson::Json& body) {
    std::vector<ltjson::Json> displays;
    if (!getDisplaysFromBody(body, displays)) return refused("Invalid contract");
    SportModeAccess::Watch watch;
    if (!access.findWatch(serial, watch)) {
        return Response::makeError(KDX::INTERNAL_SERVER_ERROR, "Device not found");
    }
    const Response checked = checkDisplays(displays, watch.limits);
    if (checked.status() != KDX::OK) return checked;
    ltjson::Json modes;
    const Response read = readModes(access, serial, modes);
    if (read.status() != KDX::OK) return read;
    const std::uint32_t now = access.now();
    const Response saved = access.save(serial, changeDisplays(modes, displays, id, now));
    if (saved.status() != KDX::OK) return saved;
    return Response(KDX::OK, ltjson::Json(now).dump(), {}, {});
}
}  // namespace SportModes
}  // namespace Vellum
