/*
 * Creates, changes and deletes one sport-mode group by rewriting the watch's whole document.
 * postGroup and putGroup first run openGroupWrite, which unwraps the body, finds the watch for its
 * limits and validates the group; delGroup has no body and starts at the document. Each then reads
 * the document with readModes, edits its own copy of the group list and hands a rebuilt document
 * to access.save, so a refusal before that point changes nothing. Read and save belong under one
 * write lock, or a change made between them would be overwritten.
 */
#include "resources/legacy/SportModeGroupWrites.h"

#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeDocument.h"
#include "resources/legacy/SportModeKeys.h"

#include <algorithm>
#include <set>
#include <utility>

namespace Vellum {
namespace SportModes {

using namespace SportModeKeys;

namespace {

using KDX::Response;
using Array = ltjson::Json::array;
using Object = ltjson::Json::object;

const std::size_t kMaxModesInGroup = 6;

Response ok() { return Response(KDX::OK, {}, {}, {}); }
Response refused(KDX::Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}
Response answered(const ltjson::Json& body) { return Response(KDX::OK, body.dump(), {}, {}); }

bool isNumber(const ltjson::Json& value) { return value.type() == ltjson::Json::NUMBER; }
bool isArray(const ltjson::Json& value) { return value.type() == ltjson::Json::ARRAY; }

// Null means that the member is absent. A member given as JSON null is still found, so it goes
// through the same checks as one with a value.
const ltjson::Json* find(const Members& members, const char* key) {
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

bool isGroup(const ltjson::Json& group, unsigned int id) {
    return group[kGroupIDKey].uint_value() == id;
}

// What makes a multisport is the number of its modes alone: one mode is a plain sport, two or more
// count against the watch's multisport limit.
bool isMultisport(const ltjson::Json& group) {
    const ltjson::Json& modes = group[kCustomModeIDsKey];
    return isArray(modes) && modes.array_items().size() >= 2;
}

// Builds the document anew from these two members, so a further top-level member would have to be
// added here to survive a write.
ltjson::Json document(Array groups, const ltjson::Json& modes) {
    return ltjson::Json(
        Object{{kCustomModeGroupsKey, std::move(groups)}, {kCustomModesKey, modes}});
}

Response multisportsFull(unsigned limit) {
    return refused(KDX::BAD_REQUEST,
                   "Already max amount of multisports (max " + std::to_string(limit) + ")");
}

// The request's group, checked against the watch's model; 200 or the refusal.
Response openGroupWrite(SportModeAccess& access, const std::string& serial, unsigned int id,
                        const ltjson::Json& body, Members& group, SportModeAccess::Watch& watch) {
    if (!getGroupFromBody(body, group)) return refused(KDX::BAD_REQUEST, "Invalid contract");
    // The watch must be found before the group is validated, since the name length, the encoding
    // and the multisport rule all come from its model.
    if (!access.findWatch(serial, watch)) {
        return refused(KDX::INTERNAL_SERVER_ERROR, "Device not found");
    }
    std::string error;
    if (!validateGroup(watch.utf8, group, static_cast<int>(id), watch.limits.nameBytes,
                       watch.limits.multisportsAllowed(), error)) {
        return refused(KDX::BAD_REQUEST, error);
    }
    return ok();
}

// The mode's timestamps as the document holds them; null where a member is missing.
ltjson::Json modeTimestamps(const ltjson::Json& modes, const ltjson::Json& entry) {
    for (const auto& mode : modes.array_items()) {
        if (mode[kModeIDKey].int_value() == entry.int_value()) {
            return Object{{kSettingsKey, mode[kSettingsTimestampKey]},
                          {kDisplaysKey, mode[kDisplaysTimestampKey]}};
        }
    }
    return Object{{kSettingsKey, nullptr}, {kDisplaysKey, nullptr}};
}

}  // namespace

bool getGroupFromBody(const ltjson::Json& body, Members& group) {
    const ltjson::Json& envelope = body[kSettingsKey][kCustomModeGroupsKey];
    if (isArray(envelope)) {
        const Array& groups = envelope.array_items();
        if (groups.size() >= 2) return false;
        // An empty envelope leaves `group` empty and still counts as valid: postGroup then refuses
        // it for its missing fields, while putGroup changes no more than the timestamp.
        if (groups.size() == 1) group = groups.front().map_items();
        return true;
    }
    group = body.map_items();
    return true;
}

// Members that are absent pass, because a PUT may carry just the part of a group that changes.
// What a new group must have is checked by postGroup itself.
bool validateGroup(bool utf8, const Members& group, int id, unsigned char nameBytes,
                   bool multisportsAllowed, std::string& error) {
    if (const ltjson::Json* name = find(group, kNameKey)) {
        error = nameError(*name, utf8, nameBytes);
        if (!error.empty()) return false;
    }
    if (const ltjson::Json* modes = find(group, kCustomModeIDsKey)) {
        if (!isArray(*modes)) {
            error = std::string("Invalid ") + kCustomModeIDsKey + "-field content";
            return false;
        }
        const std::size_t count = modes->array_items().size();
        // This comes before the count limit, so seven modes on a watch without multisports are
        // refused for the multisport, and elsewhere for being too many. Six still pass.
        if (count >= 2 && !multisportsAllowed) {
            error = "Device does not support multisports";
            return false;
        }
        if (count > kMaxModesInGroup) {
            error = "Too many modes in one sport (max " + std::to_string(kMaxModesInGroup) + ")";
            return false;
        }
        if (count == 0) {
            error = "Group must have at least one custom mode";
            return false;
        }
    }
    if (const ltjson::Json* given = find(group, kGroupIDKey)) {
        // Compared as doubles, so that 3.5 conflicts with path id 3 instead of being cut to it. An
        // "ID" that is not a number passes here, since both writes put the path's id in its place.
        if (isNumber(*given) && given->number_value() != static_cast<double>(id)) {
            error = "Group id conflict";
            return false;
        }
    }
    return true;
}

bool modeExists(const ltjson::Json& document, int id) {
    const Array& modes = document[kCustomModesKey].array_items();
    return std::any_of(modes.begin(), modes.end(), [id](const ltjson::Json& mode) {
        return mode[kModeIDKey].int_value() == id;
    });
}

Response postGroup(SportModeAccess& access, const std::string& serial, unsigned int id,
                   const ltjson::Json& body) {
    Members group;
    SportModeAccess::Watch watch;
    Response opened = openGroupWrite(access, serial, id, body, group, watch);
    if (opened.status() != KDX::OK) return opened;
    // Presence is enough for the mode list: where it is given, validateGroup has already made sure
    // that it is an array of one to six entries, and the at() below relies on both checks.
    if (!find(group, kActivityIDKey) || !find(group, kNameKey) || !find(group, kCustomModeIDsKey)) {
        return refused(KDX::BAD_REQUEST, std::string("Missing mandatory field (") + kActivityIDKey +
                                             ", " + kNameKey + " or " + kCustomModeIDsKey + ")");
    }
    ltjson::Json modes;
    Response read = readModes(access, serial, modes);
    if (read.status() != KDX::OK) return read;

    Array groups = modes[kCustomModeGroupsKey].array_items();
    if (std::any_of(groups.begin(), groups.end(),
                    [id](const ltjson::Json& old) { return isGroup(old, id); })) {
        return refused(KDX::BAD_REQUEST,
                       "Custom mode group " + std::to_string(id) + " already exists");
    }
    // The new group is not in the list yet: with a limit of 10, nine stored groups leave room for
    // it and ten do not.
    if (groups.size() >= watch.limits.groups) {
        return refused(KDX::BAD_REQUEST, "Already max number of sport modes (" +
                                             std::to_string(watch.limits.groups) + ")");
    }
    const Array entries = group.at(kCustomModeIDsKey).array_items();
    for (const auto& entry : entries) {
        if (!modeExists(modes, static_cast<int>(entry.int_value()))) {
            return refused(KDX::BAD_REQUEST,
                           "Custom mode " + std::to_string(entry.int_value()) + " does not exist");
        }
    }
    // A group with a single mode is let through even when the multisports are used up.
    if (entries.size() >= 2 &&
        static_cast<unsigned>(std::count_if(groups.begin(), groups.end(), isMultisport)) >=
            watch.limits.multisports) {
        return multisportsFull(watch.limits.multisports);
    }

    const std::uint32_t now = access.now();
    Members members = group;
    // The client's own id and timestamp are dropped, and the path's id and the current time stand
    // in for them. Starting the merge from the id puts it first, then the client's members by
    // name, with the timestamp appended last.
    members.erase(kGroupIDKey);
    members.erase(kTimestampKey);
    Object added = merged(ltjson::Json(Object{{kGroupIDKey, id}}), members);
    setMember(added, kTimestampKey, now);
    groups.emplace_back(std::move(added));
    const Response saved = access.save(serial, document(std::move(groups), modes[kCustomModesKey]));
    if (saved.status() != KDX::OK) return saved;

    Array listed;
    // Lists the modes in the order of the request. Their timestamps come from the document read
    // above, which still holds, as this write passes the custom modes on unchanged.
    for (const auto& entry : entries) {
        listed.emplace_back(
            Object{{kIDKey, entry}, {"Timestamps", modeTimestamps(modes[kCustomModesKey], entry)}});
    }
    return answered(Object{{"Group", Object{{kGroupIDKey, id}, {kTimestampKey, now}}},
                           {"Modes", std::move(listed)}});
}

Response putGroup(SportModeAccess& access, const std::string& serial, unsigned int id,
                  const ltjson::Json& body) {
    Members group;
    SportModeAccess::Watch watch;
    Response opened = openGroupWrite(access, serial, id, body, group, watch);
    if (opened.status() != KDX::OK) return opened;
    ltjson::Json modes;
    Response read = readModes(access, serial, modes);
    if (read.status() != KDX::OK) return read;

    Array groups = modes[kCustomModeGroupsKey].array_items();
    // `stored` points into `groups` and is written through further down, so nothing may add to or
    // remove from the list until then.
    const auto stored = std::find_if(groups.begin(), groups.end(),
                                     [id](const ltjson::Json& old) { return isGroup(old, id); });
    if (stored == groups.end()) {
        return refused(KDX::BAD_REQUEST, "Not allowed to PUT a group that does not exist yet");
    }
    // Without a mode list in the request the merge keeps the stored one, so there is nothing to
    // check.
    if (const ltjson::Json* modeIds = find(group, kCustomModeIDsKey)) {
        const Array& entries = modeIds->array_items();
        for (const auto& entry : entries) {
            if (!modeExists(modes, static_cast<int>(entry.int_value()))) {
                return refused(
                    KDX::BAD_REQUEST,
                    "Custom mode (" + std::to_string(entry.int_value()) + ") does not exist");
            }
        }
        // The group itself does not count: it may stay a multisport.
        if (entries.size() >= 2 && static_cast<unsigned>(std::count_if(
                                       groups.begin(), groups.end(), [id](const ltjson::Json& old) {
                                           return !isGroup(old, id) && isMultisport(old);
                                       })) >= watch.limits.multisports) {
            // With a limit of 2 and two multisports stored, making a third group a multisport ends
            // here, while either of the two may still change its modes.
            return multisportsFull(watch.limits.multisports);
        }
    }

    const std::uint32_t now = access.now();
    Object replacement = merged(*stored, group);
    // Set after the merge, so that a timestamp sent by the client does not replace the time of
    // this write.
    setMember(replacement, kTimestampKey, now);
    // The path names the group: an "ID" of another type in the request must not take its
    // place, or the group would lose its id on the watch.
    setMember(replacement, kGroupIDKey, id);
    *stored = ltjson::Json(std::move(replacement));
    const Response saved = access.save(serial, document(std::move(groups), modes[kCustomModesKey]));
    if (saved.status() != KDX::OK) return saved;
    // The body is the bare timestamp, unlike postGroup's object with the group and its modes.
    return answered(now);
}

Response delGroup(SportModeAccess& access, const std::string& serial, unsigned int id) {
    ltjson::Json modes;
    Response read = readModes(access, serial, modes);
    if (read.status() != KDX::OK) return read;

    Array groups = modes[kCustomModeGroupsKey].array_items();
    const auto found = std::find_if(groups.begin(), groups.end(),
                                    [id](const ltjson::Json& old) { return isGroup(old, id); });
    if (found == groups.end()) {
        return refused(KDX::BAD_REQUEST, "Group " + std::to_string(id) + " does not exist");
    }
    // Copied before the erase, which invalidates `found`; the mode list is still needed to look
    // for orphans.
    const ltjson::Json removed = *found;
    groups.erase(found);
    // The erase has touched just the local list, so refusing here leaves the watch with its last
    // group.
    if (groups.empty()) return refused(KDX::FORBIDDEN, "Not allowed to delete the last sport mode");

    // Custom modes that only the removed group named go with it.
    std::set<std::int64_t> orphans;
    // If the removed group names modes 1 and 2 and another group names 2, the set starts as {1, 2}
    // and ends as {1}, so mode 1 goes and mode 2 stays. A mode that the group lists twice is held
    // once.
    for (const auto& entry : removed[kCustomModeIDsKey].array_items()) {
        orphans.insert(entry.int_value());
    }
    for (const auto& group : groups) {
        for (const auto& entry : group[kCustomModeIDsKey].array_items()) {
            orphans.erase(entry.int_value());
        }
    }
    Array kept;
    for (const auto& mode : modes[kCustomModesKey].array_items()) {
        // A mode that no group named before the delete was never in the set, so it is kept.
        if (orphans.count(mode[kModeIDKey].int_value()) == 0) kept.push_back(mode);
    }
    // Modes and group go in a single save, so the document handed over has no group left that
    // names a mode dropped here.
    return access.save(serial, document(std::move(groups), ltjson::Json(std::move(kept))));
}

}  // namespace SportModes
}  // namespace Vellum
