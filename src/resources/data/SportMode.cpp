/*
 * Answers GET, PUT, POST and DELETE for a watch's sport modes by turning each request into calls
 * on device paths below "/net/<serial>". A handler first runs parsePath, answers 404 when that
 * leaves no serial, and passes watches that isLegacy accepts to the inherited legacy handlers
 * before it looks at the resource. Item data is binary and needs the watch's descriptors, which
 * come from a cache shared under mDescriptorMutex and are decoded into a parser before that parser
 * touches any data. A write goes through two device steps, filling the lobby file and activating
 * it for one item, with the per-serial lock held across both. Lists, timestamps and factory groups
 * need no descriptors, as their answers are already JSON.
 */
#include "resources/data/SportMode.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "platform/json/JsonText.h"
#include "resources/devices/Device.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <set>
#include <sstream>
#include <utility>

namespace KDX {
namespace {

// The short limit covers reads of single list values and the removal of a group; the long one
// covers timestamps, data transfers, activation and adding a factory group.
constexpr unsigned long kShortTimeoutMs = 3000;
constexpr unsigned long kLongTimeoutMs = 10000;
const char* const kListPath = "/Settings/ActivityList/";
const char* const kContentKey = "Content";
const char* const kInvalidPath = "invalid path parameters";
const char* const kInvalidSerialPath = "invalid serial path parameter";

Response statusOnly(Status status) { return Response(status, {}, {}, {}); }
Response answer(const std::string& text) { return Response(OK, text, {}, {}); }
// A text the client receives as the body of the answer, with no error message.
Response bodyText(Status status, const std::string& text) { return Response(status, text, {}, {}); }

std::string statusName(Status status) {
    std::ostringstream out;
    out << status;
    return out.str();
}

// Joins without adding a slash, because kListPath has one at both ends: serial "123" and below
// "Size" give "/net/123/Settings/ActivityList/Size". The serial is inserted unescaped, so it must
// have passed the check in parsePath.
std::string devicePath(const std::string& serial, const std::string& below) {
    return "/net/" + serial + kListPath + below;
}

// Gives the name the watch uses for a set, which differs from the URL: settings are "Base" and
// groups are the singular "Group". The names must stay the same as those in addResourceToContract.
// Null means that no set was chosen.
const char* setOf(SportMode::TimestampsResource resource) {
    switch (resource) {
        case SportMode::TimestampsResource::Groups:
            return "Group";
        case SportMode::TimestampsResource::Settings:
            return "Base";
        case SportMode::TimestampsResource::Displays:
            return "Displays";
        default:
            return nullptr;
    }
}

}  // namespace

const char* const SportMode::kDescriptorIdentifier = "USERDEVICE";

// The weak lattice pointer is locked once, here, so the lattice must be alive when this node is
// built; an expired pointer, or a base that is not an LT::Lattice, makes the cast yield null.
SportMode::SportMode(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                     std::weak_ptr<LT::LatticeBase> lattice)
    : LegacySupport("SportMode", server, std::move(connectedDevices)),
      mSync(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()),
          std::set<Status>{OK, NOT_FOUND, BAD_GATEWAY, GATEWAY_TIMEOUT}, 3, 0)) {}

// Defined here and not in the header, where LT::Sync is only forward declared: destroying the
// unique_ptr needs the complete type.
SportMode::~SportMode() = default;

// Walks the segments in order, so each one is read in the light of those before it. For example
// "123/groups/7" gives serial "123", Groups and id 7, while "123/timestamps/settings" gives
// Timestamps with the Settings set and id -1. An unknown second segment leaves the resource at
// None, which keeps the serial and lets the handlers answer 400, not 404.
void SportMode::parsePath(const Header& header, std::string& serial, Resource& resource, int& id,
                          TimestampsResource& timestamps) const {
    // The outputs are reset first because callers pass uninitialised variables and read them
    // whatever the path looks like.
    serial.clear();
    resource = Resource::None;
    id = -1;
    timestamps = TimestampsResource::None;
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    for (std::size_t position = 0; position < parts.size(); ++position) {
        const std::string& part = parts[position];
        if (position == 0) {
            serial = part;
        } else if (position == 1) {
            const std::string name = Util::tolower(part);
            if (name == "timestamps") resource = Resource::Timestamps;
            if (name == "groups") resource = Resource::Groups;
            if (name == "settings") resource = Resource::Settings;
            if (name == "displays") resource = Resource::Displays;
        } else if (position == 2) {
            if (resource == Resource::Groups || resource == Resource::Settings ||
                resource == Resource::Displays) {
                // Text that does not start with a number, or a number too large for an int, fails
                // the extraction and makes the whole path invalid.
                std::istringstream in(part);
                int value = -1;
                if (in >> value) {
                    id = value;
                } else {
                    resource = Resource::Invalid;
                }
            } else if (resource == Resource::Timestamps) {
                const std::string name = Util::tolower(part);
                if (name == "groups") {
                    timestamps = TimestampsResource::Groups;
                } else if (name == "settings") {
                    timestamps = TimestampsResource::Settings;
                } else if (name == "displays") {
                    timestamps = TimestampsResource::Displays;
                } else {
                    resource = Resource::Invalid;
                }
            }
        } else {
            // A fourth segment is an error for every resource.
            resource = Resource::Invalid;
        }
    }
    // Settings and displays exist only as single items, so they need an id. Groups may go without
    // one, since a GET then means the whole list. As -1 stands for "no id", an explicit
    // "settings/-1" is refused too.
    if ((resource == Resource::Settings || resource == Resource::Displays) && id == -1) {
        resource = Resource::Invalid;
    }
    if (resource == Resource::Timestamps && timestamps == TimestampsResource::None) {
        resource = Resource::Invalid;
    }
    // The serial goes into device paths, where a "?" or the like would change the request.
    if (!serial.empty() && !Device::isSafeSerial(serial)) resource = Resource::Invalid;
    // The handlers test for an empty serial before anything else, so clearing it here is what
    // turns every invalid path into their 404. It also keeps a rejected serial from reaching
    // isLegacy or a device path.
    if (resource == Resource::Invalid) {
        serial.clear();
        id = -1;
        timestamps = TimestampsResource::None;
    }
}

// Loads the descriptors into the parser, which must happen before the same parser encodes or
// decodes data. Both getData and putData call this, and both answer a false result through
// descriptorsFailed.
bool SportMode::decodeDescriptors(BKFL::KflParser& parser, const std::vector<std::uint8_t>& bytes) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "SportMode::get: decode descriptors");
    try {
        parser.decode(bytes.data(), bytes.size());
        return true;
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::get: Failed to decode descriptors");
        return false;
    }
}

// Adds the set name for a resource that has item data. Timestamps, None and Invalid add nothing
// and return false, which the callers report as an internal error.
bool SportMode::addResourceToContract(Resource resource, ltjson::Json::object& contract) {
    const char* set = nullptr;
    if (resource == Resource::Groups) set = "Group";
    if (resource == Resource::Settings) set = "Base";
    if (resource == Resource::Displays) set = "Displays";
    if (set == nullptr) return false;
    contract.emplace_back("Set", set);
    return true;
}

// Reads an entry as the watch sends it, with lower-case "id" and "timestamp". Both must be
// numbers; otherwise out stays unchanged.
bool SportMode::getTimestampPair(const ltjson::Json& entry, Timestamp& out) {
    if (entry.type() != ltjson::Json::OBJECT) return false;
    const ltjson::Json& id = entry["id"];
    const ltjson::Json& timestamp = entry["timestamp"];
    if (id.type() != ltjson::Json::NUMBER || timestamp.type() != ltjson::Json::NUMBER) return false;
    out.id = static_cast<std::int32_t>(id.int_value());
    out.timestamp = static_cast<std::int32_t>(timestamp.int_value());
    return true;
}

// Matches entries that readTimestampsFromBody has already rewritten, hence the upper-case "ID"
// here against the "id" in getTimestampPair.
bool SportMode::findTimestampWithId(const ltjson::Json& entry, int id) {
    const ltjson::Json& value = entry["ID"];
    return value.type() == ltjson::Json::NUMBER && value.int_value() == id;
}

// Bit 30 of a group id marks a user-created group: 0x40000001 is user-created, 0x00050002 is a
// factory group. The cast to unsigned keeps the bit operations free of sign effects.
bool SportMode::isUserCreatedMode(int groupId) {
    return (static_cast<std::uint32_t>(groupId) & (1u << 30)) != 0;
}

// The activity sits in bits 16 to 29, and the 14-bit mask keeps bit 30, the user-created mark, out
// of the result. 0x00050002 gives activity 5. This split is used for factory groups; for
// user-created ones the activity is asked from the watch.
unsigned SportMode::getActivityId(int groupId) {
    return (static_cast<std::uint32_t>(groupId) >> 16) & 0x3FFF;
}

// The low 16 bits of a factory group id: 0x00050002 gives package 2.
unsigned SportMode::getCustomModePackageId(int groupId) {
    return static_cast<std::uint32_t>(groupId) & 0xFFFF;
}

Response SportMode::getDescriptorsFromCacheOrDevice(const std::string& serial,
                                                    std::vector<std::uint8_t>& descriptors) {
    // The reader holds serial by reference, so it may run only while this call lasts.
    const DescriptorUtil::Reader reader = [this, &serial](std::vector<std::uint8_t>& bytes) {
        return DescriptorUtil::readDescriptorsFromDevice(*mSync, serial, kDescriptorIdentifier,
                                                         bytes);
    };
    return DescriptorUtil::getDescriptors(
        serial, DescriptorUtil::getSwVersion(mConnectedDevices, serial), mDescriptors, reader,
        mDescriptorMutex, descriptors, kDescriptorIdentifier);
}

// Must name the same serial, software version and identifier as getDescriptorsFromCacheOrDevice,
// or the broken entry would stay in the cache and fail later requests as well.
Response SportMode::descriptorsFailed(const std::string& serial) {
    DescriptorUtil::removeDescriptors(serial,
                                      DescriptorUtil::getSwVersion(mConnectedDevices, serial),
                                      mDescriptorMutex, mDescriptors, kDescriptorIdentifier);
    return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
}

// Reading.

Response SportMode::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Resource resource;
    int id;
    TimestampsResource timestamps;
    parsePath(header, serial, resource, id, timestamps);
    // Comes before the legacy check, so an invalid path is a 404 for legacy watches too. The
    // legacy handler then gets the untouched header and works from the original URI.
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidPath);
    if (isLegacy(serial)) return getLegacy(header, body);
    switch (resource) {
        case Resource::Settings:
        case Resource::Displays:
            return getData(serial, id, resource);
        case Resource::Timestamps: {
            ltjson::Json::array list;
            const Status status = getTimestamps(serial, timestamps, list);
            if (status != OK) return statusOnly(status);
            return answer(ltjson::Json(list).dump());
        }
        case Resource::Groups:
            // Without an id the answer is the list of all groups; with one it is the decoded data
            // of that group.
            return id == -1 ? getList(serial) : getData(serial, id, Resource::Groups);
        default:
            return statusOnly(BAD_REQUEST);
    }
}

// Builds the list from several small reads per group, addressed by position in the list and not by
// group id. The first read that fails ends the request with its status, so the client never gets a
// partial list.
Response SportMode::getList(const std::string& serial) {
    std::uint8_t count = 0;
    Status status = readListSize(serial, count);
    if (status != OK) return statusOnly(status);
    if (count == 0) return statusOnly(NO_CONTENT);
    ltjson::Json::array settings;
    // Fetched once before the loop and searched for each mode, which saves a device request per
    // mode. A watch that has groups but reports no settings timestamps ends the request here with
    // NO_CONTENT.
    status = getTimestamps(serial, TimestampsResource::Settings, settings);
    if (status != OK) return statusOnly(status);

    ltjson::Json::array groups;
    for (int index = 0; index < count; ++index) {
        ltjson::Json::object group;
        std::int32_t groupId = 0;
        if ((status = readGroupId(serial, index, groupId)) != OK) return statusOnly(status);
        group.emplace_back("ID", groupId);
        // A factory group carries its activity and package in its id, so two reads are saved. A
        // user-created group has neither there, so its activity and name are read from the watch.
        if (isUserCreatedMode(groupId)) {
            std::uint32_t activity = 0;
            if ((status = readActivityId(serial, index, activity)) != OK) return statusOnly(status);
            group.emplace_back("ActivityID", static_cast<unsigned long long>(activity));
            std::string name;
            if ((status = readGroupName(serial, index, name)) != OK) return statusOnly(status);
            group.emplace_back("Name", name);
        } else {
            group.emplace_back("ActivityID", getActivityId(groupId));
            group.emplace_back("CustomModePackageID", getCustomModePackageId(groupId));
        }
        std::vector<std::int32_t> modeIds;
        if ((status = readModeIds(serial, index, modeIds)) != OK) return statusOnly(status);
        ltjson::Json::array modes;
        // A mode with no matching settings entry is still listed, with empty "Timestamps". The
        // search stops at the first entry with the id, so a duplicate further on has no effect.
        for (const std::int32_t modeId : modeIds) {
            ltjson::Json::object stamps;
            for (const ltjson::Json& entry : settings) {
                if (!findTimestampWithId(entry, modeId)) continue;
                const ltjson::Json& stamp = entry["Timestamp"];
                if (stamp.type() == ltjson::Json::NUMBER) stamps.emplace_back("Settings", stamp);
                break;
            }
            modes.emplace_back(ltjson::Json::object{{"ID", modeId}, {"Timestamps", stamps}});
        }
        group.emplace_back("Modes", modes);
        groups.emplace_back(std::move(group));
    }
    return answer(ltjson::Json(groups).dump());
}

Status SportMode::readContent(const std::string& path, ltjson::Json& content) {
    auto result = mSync->get(path, "", kShortTimeoutMs);
    if (result.status() != OK) return result.status();
    content = result.mBody[kContentKey];
    return OK;
}

// Value is written only on success. Content that is not a number counts as a fault of the device
// answer and gives INTERNAL_SERVER_ERROR, not a client error.
template <typename T>
Status SportMode::readNumber(const std::string& path, T& value) {
    ltjson::Json content;
    const Status status = readContent(path, content);
    if (status != OK) return status;
    if (content.type() != ltjson::Json::NUMBER) return INTERNAL_SERVER_ERROR;
    // Cut to the width of the field the number is read into.
    value = static_cast<T>(content.int_value());
    return OK;
}

Status SportMode::readListSize(const std::string& serial, std::uint8_t& size) {
    // Only the low 8 bits count: the watch's list holds at most 255 groups.
    return readNumber(devicePath(serial, "Size"), size);
}

Status SportMode::readGroupId(const std::string& serial, int index, std::int32_t& id) {
    return readNumber(devicePath(serial, std::to_string(index) + "/CustomModeGroupId"), id);
}

Status SportMode::readActivityId(const std::string& serial, int index, std::uint32_t& id) {
    return readNumber(devicePath(serial, std::to_string(index) + "/ActivityId"), id);
}

// A character cut off at the end of the name is trimmed and logged, but the read still succeeds;
// otherwise one long name would make the whole list fail.
Status SportMode::readGroupName(const std::string& serial, int index, std::string& name) {
    ltjson::Json content;
    const Status status = readContent(devicePath(serial, std::to_string(index) + "/Name"), content);
    if (status != OK) return status;
    if (content.type() != ltjson::Json::STRING) return INTERNAL_SERVER_ERROR;
    name = content.string_value();
    if (Util::trimIncompleteUTF8(name) > 0) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "SportMode::readGroupName: Group name contains incomplete/truncated UTF-8 "
                     "character");
    }
    return OK;
}

// Appends to ids without clearing them, and may have added some before it meets an entry that is
// not a number. The caller therefore passes a fresh vector and drops it on failure.
Status SportMode::readModeIds(const std::string& serial, int index,
                              std::vector<std::int32_t>& ids) {
    ltjson::Json content;
    const Status status =
        readContent(devicePath(serial, std::to_string(index) + "/CustomModeIds"), content);
    if (status != OK) return status;
    const ltjson::Json& list = content["ids"];
    if (content.type() != ltjson::Json::OBJECT || list.type() != ltjson::Json::ARRAY) {
        return INTERNAL_SERVER_ERROR;
    }
    for (const ltjson::Json& id : list.array_items()) {
        if (id.type() != ltjson::Json::NUMBER) return INTERNAL_SERVER_ERROR;
        ids.push_back(static_cast<std::int32_t>(id.int_value()));
    }
    return OK;
}

// Sends the set as a JSON contract, for example {"Set":"Base"} for settings. A missing set cannot
// come from a parsed path, since parsePath refuses "timestamps" without a valid third segment.
Status SportMode::getTimestamps(const std::string& serial, TimestampsResource resource,
                                ltjson::Json::array& out) {
    const char* set = setOf(resource);
    if (set == nullptr) return INTERNAL_SERVER_ERROR;
    const std::string contract = ltjson::Json(ltjson::Json::object{{"Set", set}}).dump();
    auto result = mSync->get(devicePath(serial, "Timestamps"), contract, kLongTimeoutMs);
    if (result.status() != OK) return result.status();
    return readTimestampsFromBody(result.mBody, out);
}

// Rewrites each entry from the watch's "id" and "timestamp" to the "ID" and "Timestamp" that
// clients and findTimestampWithId expect. An empty list is NO_CONTENT and not an error. One
// malformed entry fails the whole list, and out may then be partly filled.
Status SportMode::readTimestampsFromBody(const ltjson::Json& body, ltjson::Json::array& out) {
    const ltjson::Json& content = body[kContentKey];
    const ltjson::Json& list = content["timestamps"];
    if (content.type() != ltjson::Json::OBJECT || list.type() != ltjson::Json::ARRAY) {
        return INTERNAL_SERVER_ERROR;
    }
    if (list.array_items().empty()) return NO_CONTENT;
    for (const ltjson::Json& entry : list.array_items()) {
        Timestamp pair;
        if (!getTimestampPair(entry, pair)) return INTERNAL_SERVER_ERROR;
        out.emplace_back(ltjson::Json::object{{"ID", pair.id}, {"Timestamp", pair.timestamp}});
    }
    return OK;
}

Status SportMode::readResourceById(const std::string& serial, int id, Resource resource,
                                   std::vector<std::uint8_t>& data) {
    ltjson::Json::object contract;
    if (!addResourceToContract(resource, contract)) return INTERNAL_SERVER_ERROR;
    // Builds the contract for a given offset, such as {"Set":"Base","Offset":0} for the first
    // request on an empty buffer. It adds to a copy each time, because appending to the captured
    // contract would pile up "Offset" entries.
    const auto withOffset = [contract](std::uint32_t offset) {
        ltjson::Json::object next = contract;
        next.emplace_back("Offset", static_cast<unsigned long long>(offset));
        return ltjson::Json(next).dump();
    };
    auto result =
        mSync->streamOp(ltclient::Operation::GET, devicePath(serial, "Data/" + std::to_string(id)),
                        withOffset(static_cast<std::uint32_t>(data.size())), kLongTimeoutMs, data,
                        withOffset, false);
    return result.status();
}

// Descriptors are fetched before the data, so a watch that cannot supply them costs no long data
// transfer. Descriptors that do not decode are dropped from the cache; data that does not decode
// leaves them there.
Response SportMode::getData(const std::string& serial, int id, Resource resource) {
    std::vector<std::uint8_t> descriptors;
    Response fetched = getDescriptorsFromCacheOrDevice(serial, descriptors);
    if (fetched.status() != OK) return fetched;

    std::vector<std::uint8_t> data;
    const Status status = readResourceById(serial, id, resource, data);
    if (status != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::getData: Failed to read data.");
        return Response::makeError(status, "Failed to read data");
    }

    BKFL::KflParser parser;
    if (!decodeDescriptors(parser, descriptors)) return descriptorsFailed(serial);
    if (data.empty()) return Response::makeError(INTERNAL_SERVER_ERROR, "Empty data");

    sjson::Value value;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "SportMode::getData: decoding data");
    try {
        value = parser.decodeToJson(data.data(), data.size(), false);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::getData: Failed to decode data");
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode data");
    }

    // Group names may end in a character the watch cut in half.
    if (resource == Resource::Groups && value.type() == sjson::Value::Type::Object) {
        // Trimming is done as far as the structure allows: anything unexpected is noted here,
        // logged below and otherwise ignored, and the decoded value is still answered.
        const char* omitted = nullptr;
        auto& top = value.getObject();
        auto settings = top.find("Settings");
        if (settings == top.end()) {
            omitted = "map::at:  key not found";
        } else if (settings->second.type() != sjson::Value::Type::Object) {
            omitted = "Settings is not an object";
        } else {
            auto& inner = settings->second.getObject();
            auto groups = inner.find("CustomModeGroups");
            if (groups == inner.end()) {
                omitted = "map::at:  key not found";
            } else if (groups->second.type() != sjson::Value::Type::Array) {
                omitted = "CustomModeGroups is not an array";
            } else {
                for (sjson::Value& group : groups->second.getArray()) {
                    if (group.type() != sjson::Value::Type::Object) {
                        omitted = "group is not an object";
                        // Groups before the odd one keep their trimmed names; those after it are
                        // left as decoded.
                        break;
                    }
                    auto name = group.getObject().find("Name");
                    if (name == group.getObject().end() ||
                        name->second.type() != sjson::Value::Type::String) {
                        continue;
                    }
                    // Works on a copy and writes it back only when something was cut, so intact
                    // names stay as they were decoded.
                    std::string text = name->second.getStr();
                    if (Util::trimIncompleteUTF8(text) > 0) {
                        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                     "SportMode::getData: Group name contains "
                                     "incomplete/truncated UTF-8 character");
                        name->second = sjson::Value(text);
                    }
                }
            }
        }
        if (omitted != nullptr) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "SportMode::getData: Post processing omitted (%s)", omitted);
        }
    }
    return answer(sjson::write(value));
}

// Writing.

Response SportMode::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Resource resource;
    int id;
    TimestampsResource timestamps;
    parsePath(header, serial, resource, id, timestamps);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidPath);
    if (isLegacy(serial)) return putLegacy(header, body);
    // Invalid needs no test here, because parsePath clears the serial for it and the 404 above has
    // already answered. What goes on to putData is Groups, Settings or Displays.
    if (resource == Resource::Timestamps || resource == Resource::None) {
        return statusOnly(BAD_REQUEST);
    }
    return putData(serial, id, resource, body);
}

// Does everything that can fail without the data transfer first: descriptors, then encoding, then
// the check for an empty result. Bad input is thus refused with 400 before the lobby file is
// touched, and the per-watch lock is held only for the write and activation.
Response SportMode::putData(const std::string& serial, int id, Resource resource,
                            const ltjson::Json& body) {
    std::vector<std::uint8_t> descriptors;
    Response fetched = getDescriptorsFromCacheOrDevice(serial, descriptors);
    if (fetched.status() != OK) return fetched;

    BKFL::KflParser parser;
    if (!decodeDescriptors(parser, descriptors)) return descriptorsFailed(serial);

    std::vector<std::uint8_t> bytes;
    try {
        if (parser.encodeJson(body.dump(), 0) == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SportMode::put: Failed to encode data to KBEM");
            return Response::makeError(BAD_REQUEST, "Failed to encode data to KBEM");
        }
        bytes = parser.data();
    } catch (const std::exception&) {
        // The codec is not meant to throw here; should it, the request still gets its answer.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::put: Failed to encode data to KBEM");
        return Response::makeError(BAD_REQUEST, "Failed to encode data to KBEM");
    }
    if (bytes.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::put: Not valid SportMode data");
        return Response::makeError(BAD_REQUEST, "Not valid SportMode data");
    }

    // Another write to this watch would replace the lobby file before this one is activated.
    SerialLocks::Hold hold = mLobbyLocks.lock(serial);
    Status status = writeToLobbyFile(serial, bytes);
    if (status != OK) {
        return Response::makeError(
            status, "SportMode::put: Failed to put SportMode data, code " + statusName(status));
    }
    std::int32_t timestamp = 0;
    status = activateLobbyFile(serial, id, resource, timestamp);
    // Released as soon as activation has returned, whether it worked or not, since the lobby file
    // is no longer needed and another write to this watch may go ahead.
    hold.release();
    if (status != OK) {
        return Response::makeError(
            status,
            "SportMode::put: Failed to activate SportMode data, code " + statusName(status));
    }
    // An array with one entry, shaped like those of a timestamps list: id 7 activated at 1200
    // gives [{"ID":7,"Timestamp":1200}].
    return answer(ltjson::Json(ltjson::Json::array{
                                   ltjson::Json::object{{"ID", id}, {"Timestamp", timestamp}}})
                      .dump());
}

// Sends the bytes without naming an item; which one they belong to is settled by
// activateLobbyFile. The copy is needed because streamOp takes the buffer as the same modifiable
// argument that a GET fills.
Status SportMode::writeToLobbyFile(const std::string& serial,
                                   const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> data = bytes;
    const std::string contract = ltjson::Json(ltjson::Json::object{{"Data", ""}}).dump();
    auto result = mSync->streamOp(ltclient::Operation::PUT, devicePath(serial, "Data"), contract,
                                  kLongTimeoutMs, data, nullptr, false);
    return result.status();
}

// Tells the watch to take the lobby file as the item with this id in the resource's set, so it
// must follow a successful writeToLobbyFile under the same lock. The watch answers with the item's
// new timestamp, and an answer without a number is an error even if the status is OK.
Status SportMode::activateLobbyFile(const std::string& serial, int id, Resource resource,
                                    std::int32_t& timestamp) {
    ltjson::Json::object contract;
    if (!addResourceToContract(resource, contract)) return INTERNAL_SERVER_ERROR;
    auto result = mSync->put(devicePath(serial, "Data/" + std::to_string(id)),
                             ltjson::Json(contract).dump(), kLongTimeoutMs);
    if (result.status() != OK) return result.status();
    const ltjson::Json& content = result.mBody[kContentKey];
    if (content.type() != ltjson::Json::NUMBER) return INTERNAL_SERVER_ERROR;
    timestamp = static_cast<std::int32_t>(content.int_value());
    return OK;
}

Response SportMode::post(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Resource resource;
    int id;
    TimestampsResource timestamps;
    parsePath(header, serial, resource, id, timestamps);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidSerialPath);
    if (isLegacy(serial)) return postLegacy(header, body);
    if (resource != Resource::Groups)
        return bodyText(BAD_REQUEST, "resource does not support POST");
    return addSportMode(serial, id, body);
}

// Bit 30 of the id decides the way. A user-created group is written from the body just as a PUT
// would do it. A factory group is already known to the watch and needs only its id, so a body
// other than null or {} is refused, an empty array included.
Response SportMode::addSportMode(const std::string& serial, int id, const ltjson::Json& body) {
    if (isUserCreatedMode(id)) return putData(serial, id, Resource::Groups, body);
    const bool empty = body.type() == ltjson::Json::NUL ||
                       (body.type() == ltjson::Json::OBJECT && body.object_items().empty());
    if (!empty) {
        return bodyText(BAD_REQUEST, "No parameters supported when adding factory mode");
    }
    return postNewFactoryGroup(serial, id);
}

// Adding is a PUT to the watch's Add path although the client sent a POST. The answer lists the
// timestamps of the new group and its modes.
Response SportMode::postNewFactoryGroup(const std::string& serial, int id) {
    const std::string contract =
        ltjson::Json(ltjson::Json::object{{"CustomModeGroupID", id}}).dump();
    auto result = mSync->put("/net/" + serial + "/Settings/Activity/Add", contract, kLongTimeoutMs);
    if (result.status() != OK) return statusOnly(result.status());
    ltjson::Json::object added;
    const Status status = readFactoryModeTimestampsFromBody(result.mBody, added);
    if (status != OK) return statusOnly(status);
    return answer(ltjson::Json(added).dump());
}

// The watch sends a flat list: the group first, then two entries per mode, settings before
// displays. Five entries are therefore one group and two modes, paired as 1 with 2 and 3 with 4. A
// single entry is a group with an empty "Modes".
Status SportMode::readFactoryModeTimestampsFromBody(const ltjson::Json& body,
                                                    ltjson::Json::object& out) {
    const ltjson::Json& content = body[kContentKey];
    const ltjson::Json& list = content["timestamps"];
    if (content.type() != ltjson::Json::OBJECT || list.type() != ltjson::Json::ARRAY) {
        return INTERNAL_SERVER_ERROR;
    }
    const ltjson::Json::array& entries = list.array_items();
    if (entries.empty()) return NO_CONTENT;
    Timestamp group;
    // One group plus pairs makes an odd count, so an even one means that half a pair is missing or
    // extra.
    if (entries.size() % 2 == 0 || !getTimestampPair(entries[0], group)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SportMode::post: Device responded with invalid number of timestamps");
        return INTERNAL_SERVER_ERROR;
    }
    out.emplace_back("Group",
                     ltjson::Json::object{{"ID", group.id}, {"Timestamp", group.timestamp}});
    ltjson::Json::array modes;
    for (std::size_t k = 1; k + 1 < entries.size(); k += 2) {
        Timestamp settings;
        Timestamp displays;
        // Both halves of a pair must carry the same mode id. A mismatch means the list is out of
        // step, and timestamps would be given to the wrong mode. Out already holds "Group" at this
        // point, so callers must ignore it unless the status is OK.
        if (!getTimestampPair(entries[k], settings) ||
            !getTimestampPair(entries[k + 1], displays) || settings.id != displays.id) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SportMode::post: Device responded with invalid mode timestamps");
            return INTERNAL_SERVER_ERROR;
        }
        modes.emplace_back(ltjson::Json::object{
            {"ID", settings.id},
            {"Timestamps", ltjson::Json::object{{"Settings", settings.timestamp},
                                                {"Displays", displays.timestamp}}}});
    }
    out.emplace_back("Modes", modes);
    return OK;
}

Response SportMode::del(const Header& header, const ltjson::Json& body) {
    std::string serial;
    Resource resource;
    int id;
    TimestampsResource timestamps;
    parsePath(header, serial, resource, id, timestamps);
    if (serial.empty()) return Response::makeError(NOT_FOUND, kInvalidSerialPath);
    if (isLegacy(serial)) return delLegacy(header, body);
    if (resource != Resource::Groups) return bodyText(BAD_REQUEST, "resource does not support DEL");
    return removeGroup(serial, id);
}

// Removal is likewise a PUT with the group id in the contract. The client gets the watch's status
// and no body.
Response SportMode::removeGroup(const std::string& serial, int id) {
    const std::string contract =
        ltjson::Json(ltjson::Json::object{{"CustomModeGroupID", id}}).dump();
    auto result =
        mSync->put("/net/" + serial + "/Settings/Activity/Remove", contract, kShortTimeoutMs);
    return statusOnly(result.status());
}

}  // namespace KDX
