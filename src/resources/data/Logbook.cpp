/*
 * Serves requests about a watch's moves by sending device requests under /net/<serial> and turning
 * the binary answers into JSON. get and put parse the path, hand legacy devices over to
 * LegacySupport, check the serial and move id, then dispatch. A move read runs prepare first,
 * since the software version is part of the cache keys and the descriptors are needed for
 * decoding; getData or getSummary then fetches the bytes and decodeMove unpacks and decodes them.
 * Header writes go the other way, from JSON to KBEM. Both descriptor caches share one mutex, and
 * broken data downloads wait in mPartialData for the next attempt.
 */
#include "resources/data/Logbook.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/data/LogbookDecoder.h"
#include "resources/data/TargetFile.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <fstream>
#include <set>
#include <utility>

namespace KDX {
namespace {

namespace fs = boost::filesystem;

// The timeouts are in milliseconds and are passed with each device request, so an entry list of
// many pages may take far longer in all.
constexpr unsigned long kEntriesTimeoutMs = 10000;
constexpr unsigned long kStreamTimeoutMs = 10000;
constexpr unsigned long kFlagsTimeoutMs = 3000;
constexpr unsigned long kHeaderTimeoutMs = 20000;
// The mark counts as set only when both bits are: flags 0x0001 read as not synced, 0x0003 and
// 0x0007 as synced.
constexpr std::uint16_t kSyncedBits = 0x0003;
const char* const kMoveDescriptors = "MOVE";
const char* const kHeaderDescriptors = "MOVE_HEADERS";
constexpr std::size_t kKbemHeaderSize = 8;
const char* const kDataOpenError = "Failed to open file for the data";
const char* const kSummaryOpenError = "Failed to open file for the summary";

// The device answers these when it has no such resource at that place.
bool tryOtherPath(Status status) {
    // A timeout is not among them, so a device that is slow to answer is not asked a second time
    // under the other path.
    return status == NOT_FOUND || status == NOT_IMPLEMENTED || status == SERVICE_UNAVAILABLE;
}

// Statuses a failed header write keeps; others become 500.
Status headerStatus(Status status) {
    return status == NOT_FOUND || status == REQUEST_TIMEOUT || status == SERVICE_UNAVAILABLE
               ? status
               : INTERNAL_SERVER_ERROR;
}

// A serial or move id goes into a middleware path, where a "?" would start parameters of its
// own: only the characters device serials and move ids are made of pass.
bool safeSegment(const std::string& text) { return Device::isSafeSerial(text); }

Response statusOnly(Status status) { return Response(status, {}, {}, {}); }

// The body member naming a target file: the URI form when the body has it, else the plain
// form. Its value is absent or null (no file) or a non-empty text; anything else is refused.
struct FileChoice {
    // The member that was looked up; a refusal names it, so the client learns which of the two
    // forms was wrong.
    std::string key;
    bool isUri = false;
    // Stays false for an absent or null member; text is then empty and must not be taken for a
    // path.
    bool given = false;
    std::string text;
};

// Presence alone decides, not the value: in {"ToFileURI": null, "ToFile": "a.json"} the URI key
// wins, so no file is chosen and the plain name is ignored.
std::string fileKey(const ltjson::Json& body, const char* uriKey, const char* plainKey) {
    if (body.type() == ltjson::Json::OBJECT) {
        for (const auto& member : body.object_items()) {
            if (member.first == uriKey) return uriKey;
        }
    }
    return plainKey;
}

// Returns false only with refusal filled in. True does not yet mean there is a file, that is what
// choice.given tells: {"ToFile": null} passes without one, while {"ToFile": ""} and {"ToFile": 5}
// are refused with "Invalid ToFile value".
bool chooseFile(const ltjson::Json& body, const char* uriKey, const char* plainKey,
                FileChoice& choice, Response& refusal) {
    choice.key = fileKey(body, uriKey, plainKey);
    choice.isUri = choice.key == uriKey;
    const ltjson::Json& value = body[choice.key];
    if (value.type() == ltjson::Json::NUL) return true;
    if (value.type() != ltjson::Json::STRING || value.string_value().empty()) {
        refusal = Response::makeError(BAD_REQUEST, "Invalid " + choice.key + " value");
        return false;
    }
    choice.given = true;
    choice.text = value.string_value();
    return true;
}

}  // namespace

// What one request knows of its move. The serial and move id come from the path; prepare fills in
// the rest, and must have done so before the version or descriptorId goes into a cache key.
struct Logbook::MoveContext {
    std::string serial;
    std::string moveId;
    std::string sw;
    bool isLumiframe = false;
    std::vector<std::uint8_t> descriptors;

    // Has to give the same id that getDescriptors passes to the cache, or decodeMove would fail to
    // drop the entry it could not decode.
    std::string descriptorId() const { return isLumiframe ? std::string() : kMoveDescriptors; }
};

Logbook::Logbook(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                 std::weak_ptr<LT::LatticeBase> lattice, std::weak_ptr<DeviceConnector> connector,
                 std::shared_ptr<LT::Filesystem> fileSystem)
    : LegacySupport("Logbook", server, std::move(connectedDevices)),
      ConnectionListener(std::move(connector)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()), std::set<Status>{}, 3, 0)),
      mFileSystem(std::move(fileSystem)),
      mPartialData(kPartialEntries) {
    // Comes last, when the caches and their mutex exist, because deviceDisconnected may be called
    // from here on.
    startListening();
}

// mFileSystem stays null here, so a summary the device answers with NOT_FOUND ends in an internal
// error instead of a file read.
Logbook::Logbook(const Server* server, std::unique_ptr<LT::Sync<JsonBody>> device)
    : LegacySupport("Logbook", server, {}),
      ConnectionListener({}),
      mDevice(std::move(device)),
      mPartialData(kPartialEntries) {}

// Listening ends before the members are destroyed, as deviceDisconnected works on the descriptor
// caches and their mutex.
Logbook::~Logbook() { stopListening(); }

// The keywords are matched in lower case, while the serial and move id keep theirs:
// <serial>/ById/42/Data gives move id "42" and DATA. With <serial>/byid/42 the move id is set but
// the resource stays NONE.
void Logbook::parsePath(const Header& header, std::string& serial, std::string& moveId,
                        LogbookResource& resource) const {
    const std::vector<std::string> parts =
        PathParseUtil::getSubPathParts(getFullName(), header.mUri);
    serial = parts[0];
    moveId.clear();
    resource = NONE;
    // Needed at both ends: a serial alone names no resource, and a fifth part makes the path
    // unknown even when the first four would match.
    if (parts.size() < 2 || parts.size() > 4) return;
    const std::string what = Util::tolower(parts[1]);
    if (what != "byid") {
        if (parts.size() == 2 && what == "entries") resource = ENTRIES;
        if (parts.size() == 2 && what == "status") resource = STATUS;
        return;
    }
    if (parts.size() < 3) return;
    moveId = parts[2];
    if (parts.size() < 4) return;
    const std::string name = Util::tolower(parts[3]);
    if (name == "data") resource = DATA;
    if (name == "summary") resource = SUMMARY;
    if (name == "tofile") resource = TOFILE;
    if (name == "synced") resource = SYNCED;
}

std::vector<std::string> Logbook::getPartialLogEntryKeys() const { return mPartialData.getKeys(); }

std::string Logbook::getFullFilePath(const std::string& text, bool isUri) {
    if (isUri) {
        std::string path = text;
        Util::deSlash(path);
        const std::string prefix = Util::kFileUriPrefix;
        for (auto at = path.find(prefix); at != std::string::npos; at = path.find(prefix)) {
            path.erase(at, prefix.size());
        }
        return fs::path(path).is_absolute() ? path : std::string();
    }
    const fs::path relative(text);
    // has_root_path refuses more than absolute paths: on Windows also a drive without a slash,
    // such as "C:a", which is not absolute but would still lead out of the data directory.
    if (relative.empty() || relative.has_root_path()) return {};
    // Compared part by part, so "logs/../a" is refused while a name that merely contains dots,
    // such as "a..b", is accepted.
    for (const fs::path& part : relative) {
        if (part == "..") return {};
    }
    return (Vellum::getDataDirectory() / relative).string();
}

Response Logbook::get(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::string moveId;
    LogbookResource resource = NONE;
    parsePath(header, serial, moveId, resource);
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
    // Decided before the checks below, since a legacy request is forwarded as it came and the
    // legacy node answers for it.
    if (isLegacy(serial)) return getLegacy(header, body);
    // Only these resources carry a move id. For an entries request it is empty and must not decide
    // whether the path is accepted.
    const bool byId =
        resource == DATA || resource == SUMMARY || resource == TOFILE || resource == SYNCED;
    // Resetting the resource sends a refused serial or move id to the default case, so the client
    // gets the same NOT_FOUND as for an unknown path.
    if (!safeSegment(serial) || (byId && !safeSegment(moveId))) resource = NONE;
    switch (resource) {
        case ENTRIES:
            // getEntries takes the device's JSON apart without a handler of its own; an exception
            // from there becomes an error response here instead of leaving the node.
            try {
                return getEntries(serial, body);
            } catch (const std::exception&) {
                return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to parse response");
            }
        case DATA:
        case SUMMARY:
            return getMove(resource, serial, moveId, body);
        case TOFILE:
            return getToFile(serial, moveId, body);
        case SYNCED:
            return getSynced(serial, moveId);
        default:
            return Response::makeError(NOT_FOUND, "invalid resource");
    }
}

// Dispatches like get, but SYNCED is the only resource with a move id that can be written, so only
// there is the id checked; DATA, SUMMARY and TOFILE end in the default case.
Response Logbook::put(const Header& header, const ltjson::Json& body) {
    std::string serial;
    std::string moveId;
    LogbookResource resource = NONE;
    parsePath(header, serial, moveId, resource);
    if (serial.empty()) return Response::makeError(NOT_FOUND, "invalid path - no serial");
    if (isLegacy(serial)) return putLegacy(header, body);
    if (!safeSegment(serial) || (resource == SYNCED && !safeSegment(moveId))) resource = NONE;
    switch (resource) {
        case ENTRIES:
            return putEntries(serial, body);
        case SYNCED:
            return putSynced(serial, moveId, body);
        case STATUS:
            return statusOnly(OK);
        default:
            return Response::makeError(NOT_FOUND, "invalid resource");
    }
}

// The registry is asked what kind of device this was, so when the registry is gone or does not
// find the serial, the caches stay as they are.
void Logbook::deviceDisconnected(const std::string& serial) {
    const auto registry = mConnectedDevices.lock();
    const auto device = registry ? registry->findDevice(serial, false) : nullptr;
    if (!device || !device->isLumiframe()) return;
    // The last argument is empty because a Lumiframe's descriptors are stored under an empty id,
    // in this cache and in the one for headers.
    DescriptorUtil::removeDescriptors(serial, {}, mDescriptorMutex, mMoveDescriptors, {});
    DescriptorUtil::removeDescriptors(serial, {}, mDescriptorMutex, mHeaderDescriptors, {});
}

// Collects pages for as long as the device answers CONTINUE. If the first page ends with Id 40,
// the next request carries {"StartAfterId": 40}, and the page that comes with OK closes the list.
// A failure on a later page drops what was collected and answers with that page's status alone.
Response Logbook::getEntries(const std::string& serial, const ltjson::Json& body) {
    // A request without a body object asks for the list from its start.
    const std::string contract = body.type() == ltjson::Json::OBJECT ? body.dump() : std::string();
    std::string path = "/net/" + serial + "/Mem/Logbook/Entries";
    auto answer = mDevice->get(path, contract, kEntriesTimeoutMs);
    if (tryOtherPath(answer.status())) {
        // path is changed itself, not just used once, so that the follow-up pages are asked from
        // the place that answered.
        path = "/net/" + serial + "/Logbook/Entries";
        answer = mDevice->get(path, contract, kEntriesTimeoutMs);
    }
    // Filled only by pages that came with CONTINUE, so it is still empty after the loop when the
    // list fitted into one page.
    ltjson::Json::array collected;
    // A device that answers the same page again would be asked for ever.
    std::set<std::int64_t> askedAfter;
    // pages counts the answers received, the first included. A list may therefore end with OK on
    // page 10000, but CONTINUE on that page is refused. The entry limit is tested before a page is
    // added, so the last page added may go beyond it.
    for (std::size_t pages = 1; answer.status() == CONTINUE; ++pages) {
        if (pages >= kMaxEntryPages || collected.size() >= kMaxEntries) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Logbook::getEntries: %s: entry list goes on past %zu pages, %zu entries",
                         serial.c_str(), pages, collected.size());
            return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid response");
        }
        const ltjson::Json& elements = answer.mBody["Content"]["elements"];
        // A page that promises more must hold at least one element, as its last Id is the only
        // point from which the next request can go on.
        if (elements.type() != ltjson::Json::ARRAY || elements.array_items().empty()) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid response");
        }
        const ltjson::Json& lastId = elements.array_items().back()["Id"];
        if (lastId.type() != ltjson::Json::NUMBER) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to parse response");
        }
        const std::int64_t after = lastId.int_value();
        // insert reports false when this id was used before. Ids need not rise, they only must not
        // repeat.
        if (!askedAfter.insert(after).second) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid response");
        }
        collected.insert(collected.end(), elements.array_items().begin(),
                         elements.array_items().end());
        answer =
            mDevice->get(path, ltjson::Json(ltjson::Json::object{{"StartAfterId", after}}).dump(),
                         kEntriesTimeoutMs);
    }
    if (answer.status() != OK) return statusOnly(answer.status());
    const ltjson::Json& content = answer.mBody["Content"];
    // A single page is passed on with its Content unchanged. A list of several pages is rebuilt
    // below with "elements" as its only member.
    if (collected.empty()) return Response(OK, content.dump(), {}, {});
    const ltjson::Json& elements = content["elements"];
    collected.insert(collected.end(), elements.array_items().begin(), elements.array_items().end());
    return Response(
        OK, ltjson::Json(ltjson::Json::object{{"elements", std::move(collected)}}).dump(), {}, {});
}

// Turns the JSON body into KBEM with the device's header descriptors and streams it into the
// watch. Errors of the body give BAD_REQUEST; errors of the device go through headerStatus, so the
// client can tell which side failed.
Response Logbook::putEntries(const std::string& serial, const ltjson::Json& body) {
    bool isLumiframe = false;
    const std::string sw = DescriptorUtil::getSwVersion(mConnectedDevices, serial, isLumiframe);
    const std::string id = isLumiframe ? std::string() : kHeaderDescriptors;
    std::vector<std::uint8_t> descriptors;
    const Response read = DescriptorUtil::getDescriptors(
        serial, sw, mHeaderDescriptors,
        [&](std::vector<std::uint8_t>& out) {
            return DescriptorUtil::readDescriptorsFromDevice(*mDevice, serial, id, out);
        },
        mDescriptorMutex, descriptors, id);
    // Stricter than getDescriptors is for moves: NO_CONTENT fails here too, and becomes 500
    // through headerStatus, because nothing can be encoded without descriptors.
    if (read.status() != OK) {
        return Response::makeError(
            headerStatus(read.status()),
            "Logbook::put: Could not read descriptors, code " + getStatus(read.status()));
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Logbook::put: %s decode descriptors",
                 serial.c_str());
    BKFL::KflParser codec;
    try {
        codec.decode(descriptors.data(), descriptors.size());
    } catch (const std::exception& error) {
        // Read afresh next time, as for the move descriptors.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Logbook::put: Failed to decode descriptors (%s)", error.what());
        DescriptorUtil::removeDescriptors(serial, sw, mDescriptorMutex, mHeaderDescriptors, id);
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
    }
    // Zero means that the encoding itself failed. A body that encodes but matches no descriptor
    // gets past this and is caught by the size check below.
    if (codec.encodeJson(body.dump(), 0) == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Logbook::put: Failed to encode data to KBEM");
        return Response::makeError(BAD_REQUEST, "Failed to encode data to KBEM");
    }
    std::vector<std::uint8_t> encoded = codec.data();
    // A message header alone: nothing of the body matched the descriptors.
    if (encoded.size() <= kKbemHeaderSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Logbook::put: No valid Logbook entries");
        return Response::makeError(BAD_REQUEST, "No valid Logbook entries");
    }
    // The entries travel in encoded, as the bytes of the stream; the JSON contract does not
    // contain them.
    const Status status =
        mDevice
            ->streamOp(ltclient::Operation::PUT, "/net/" + serial + "/Logbook/Header",
                       ltjson::Json(ltjson::Json::object{{"Data", ""}}).dump(), kHeaderTimeoutMs,
                       encoded, nullptr, false)
            .status();
    if (status != OK) {
        return Response::makeError(
            headerStatus(status),
            "Logbook::put: Failed to put Logbook entries, code " + getStatus(status));
    }
    return statusOnly(OK);
}

// flags is written only when the status is OK, so callers must look at the status before using it.
// The device's number is cut to its low 16 bits.
Status Logbook::getFlags(const std::string& serial, const std::string& moveId,
                         std::uint16_t& flags) {
    const auto answer =
        mDevice->get("/net/" + serial + "/Logbook/byId/" + moveId + "/Flags", "", kFlagsTimeoutMs);
    if (answer.status() == OK) {
        flags = static_cast<std::uint16_t>(answer.mBody["Content"].uint_value());
    }
    return answer.status();
}

Response Logbook::getSynced(const std::string& serial, const std::string& moveId) {
    std::uint16_t flags = 0;
    const Status status = getFlags(serial, moveId, flags);
    if (status != OK) return statusOnly(status);
    return Response(OK, (flags & kSyncedBits) == kSyncedBits ? "true" : "false", {}, {});
}

// Changes the two synced bits and writes the others back as read: flags 0x0010 with State true
// become 0x0013, and State false turns 0x0013 into 0x0010 again.
Response Logbook::putSynced(const std::string& serial, const std::string& moveId,
                            const ltjson::Json& body) {
    const ltjson::Json& state = body["State"];
    // Checked before the flags are read, so a bad body costs no device request.
    if (state.type() != ltjson::Json::BOOL) {
        return Response::makeError(BAD_REQUEST, "State-parameter missing or invalid type");
    }
    std::uint16_t flags = 0;
    const Status status = getFlags(serial, moveId, flags);
    if (status != OK) return statusOnly(status);
    // The bit operators work on int, where ~kSyncedBits has the upper bits set as well; the cast
    // brings the result back to the 16 bits that are compared and sent.
    const auto wanted =
        static_cast<std::uint16_t>(state.bool_value() ? flags | kSyncedBits : flags & ~kSyncedBits);
    // Saves the write when nothing changes. Flags 0x0001 with State true do differ from the wanted
    // 0x0003, so a half-set mark is completed.
    if (wanted == flags) return statusOnly(OK);
    const auto answer =
        mDevice->put("/net/" + serial + "/Logbook/byId/" + moveId + "/Flags",
                     ltjson::Json(ltjson::Json::object{{"flags", static_cast<int>(wanted)}}).dump(),
                     kFlagsTimeoutMs);
    return statusOnly(answer.status());
}

// The size of bytes is the offset to go on from: with 4096 bytes already held the first request is
// {"offset": 4096}, and streamOp gets next to build requests for other offsets. An empty vector
// reads from the start.
Status Logbook::getStream(const std::string& name, const std::string& serial,
                          const std::string& moveId, std::vector<std::uint8_t>& bytes) {
    const auto next = [](std::uint32_t offset) {
        return ltjson::Json(ltjson::Json::object{{"offset", static_cast<unsigned int>(offset)}})
            .dump();
    };
    Status status = INTERNAL_SERVER_ERROR;
    for (const char* prefix : {"/Mem/Logbook/byId/", "/Logbook/byId/"}) {
        const std::string uri = "/net/" + serial + prefix + moveId + "/" + name;
        // The offset is worked out again for the second prefix, so bytes that arrived under the
        // first are not requested twice.
        status = mDevice
                     ->streamOp(ltclient::Operation::GET, uri,
                                next(static_cast<std::uint32_t>(bytes.size())), kStreamTimeoutMs,
                                bytes, next, name == "Data")
                     .status();
        // Ends the loop on success and on failures such as a timeout alike; only an answer that
        // the resource is not there leads to the other prefix.
        if (!tryOtherPath(status)) break;
    }
    return status;
}

// Adds the bookkeeping for resumed downloads to getStream, for "Data" only. A failed read leaves
// its bytes in mPartialData, where getData picks them up on the next request; a complete one
// removes them.
Status Logbook::readResourceById(const std::string& name, const std::string& serial,
                                 const std::string& sw, const std::string& moveId,
                                 std::vector<std::uint8_t>& bytes) {
    const Status status = getStream(name, serial, moveId, bytes);
    if (name == "Data") {
        // Must be built exactly as in getData. The software version is part of it so that bytes
        // read before an update are not continued with bytes read after it.
        const std::string key = serial + "-" + moveId + "-" + sw;
        if (status == OK) {
            mPartialData.remove(key);
        } else if (!bytes.empty()) {
            mPartialData.addOrUpdate(key, bytes);
        }
    }
    return status;
}

// Reads the descriptors through the path of the given move, but the cache call names only the
// serial, version and id, so one entry serves the other moves of the device too.
Response Logbook::getDescriptors(const std::string& serial, const std::string& sw, bool isLumiframe,
                                 const std::string& moveId,
                                 std::vector<std::uint8_t>& descriptors) {
    Response answer = DescriptorUtil::getDescriptors(
        serial, sw, mMoveDescriptors,
        [&](std::vector<std::uint8_t>& out) {
            return readResourceById("Descriptors", serial, sw, moveId, out);
        },
        mDescriptorMutex, descriptors, isLumiframe ? std::string() : kMoveDescriptors);
    // NO_CONTENT counts as success: a move may have no descriptors of its own, and decodeMove then
    // goes on without setting any.
    if (answer.status() == OK || answer.status() == NO_CONTENT) return statusOnly(OK);
    return answer;
}

// The version has to come first: the same call also sets isLumiframe, and both go into the key
// under which the descriptors are looked up.
Response Logbook::prepare(MoveContext& move) {
    move.sw = DescriptorUtil::getSwVersion(mConnectedDevices, move.serial, move.isLumiframe);
    return getDescriptors(move.serial, move.sw, move.isLumiframe, move.moveId, move.descriptors);
}

// Works in a fixed order: unpack the bytes, load the descriptors into the decoder, then decode, as
// the decoder needs plain KBEM and the descriptors that explain it.
Response Logbook::decodeMove(const MoveContext& move, std::vector<std::uint8_t>& bytes,
                             bool summary, const std::string& targetPath) {
    const char* const where = summary ? "Logbook::getSummary" : "Logbook::getData";
    bool tooLarge = false;
    // Bytes that are not KBEM are taken to be HeatShrink and unpacked in place, up to
    // kMaxUnpackedMove. tooLarge tells a move beyond that limit from one that cannot be unpacked,
    // so the two get different statuses.
    if (!bytes.empty() && !DescriptorUtil::isKbem(bytes) &&
        !DescriptorUtil::extractHeatShrink(bytes, DescriptorUtil::kMaxUnpackedMove, &tooLarge)) {
        if (tooLarge) return Response::makeError(REQUEST_TOO_LARGE, "Move too large to unpack");
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to unpack HeatShrink");
    }
    LogbookDecoder decoder;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: decode descriptors for moveid %s", where,
                 move.moveId.c_str());
    if (!move.descriptors.empty() && !decoder.setDescriptors(move.descriptors)) {
        // Read from the device afresh next time.
        DescriptorUtil::removeDescriptors(move.serial, move.sw, mDescriptorMutex, mMoveDescriptors,
                                          move.descriptorId());
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
    }
    // Stands after the descriptors on purpose of order: broken ones are reported and dropped from
    // the cache even when the move itself is empty. No target file is opened for an empty move.
    if (bytes.empty()) return Response(OK, "{}", {}, {});
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: decoding %s for moveid %s", where,
                 summary ? "summary" : "data", move.moveId.c_str());
    const auto decode = [&](std::ostream* out) {
        return summary ? decoder.decodeSummary(bytes, out) : decoder.decodeData(bytes, out);
    };
    // Without a stream the decoder puts the JSON into the response body.
    if (targetPath.empty()) return decode(nullptr);
    TargetFile file(targetPath);
    if (file.isOpen()) {
        const Response answer = decode(&file.stream());
        // commit runs only after an OK decode, and a decoding error is returned as it is. A failed
        // commit falls through to the same error as a file that could not be opened.
        if (answer.status() != OK || file.commit()) return answer;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: %s", where,
                 summary ? kSummaryOpenError : kDataOpenError);
    return Response::makeError(BAD_REQUEST, summary ? kSummaryOpenError : kDataOpenError);
}

// Starts with the bytes a broken download left behind, if there are any: with 3000 kept, the
// device is asked from offset 3000 and the decoder still gets the whole move.
Response Logbook::getData(const MoveContext& move, const std::string& targetPath) {
    std::vector<std::uint8_t> bytes =
        mPartialData.get(move.serial + "-" + move.moveId + "-" + move.sw);
    const Status status = readResourceById("Data", move.serial, move.sw, move.moveId, bytes);
    if (status != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Logbook::getData: Failed to read data.");
        return Response::makeError(status, "Failed to read data");
    }
    return decodeMove(move, bytes, false, targetPath);
}

Response Logbook::getSummary(const MoveContext& move, const std::string& targetPath) {
    std::vector<std::uint8_t> bytes;
    const Status status = readResourceById("Summary", move.serial, move.sw, move.moveId, bytes);
    // getStream has tried both paths by now. Only NOT_FOUND leads to the summary file in the
    // device's file system; a timeout or another failure is reported at once.
    if (status == NOT_FOUND) {
        // The file is read whole, so nothing from the stream may remain in front of it.
        bytes.clear();
        const Status file =
            mFileSystem
                ? mFileSystem->readFile(
                      move.serial, "logs/" + Util::toHexString(move.moveId) + "/summary.kbm", bytes)
                : INTERNAL_SERVER_ERROR;
        if (file != OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Logbook::getSummary: No summary from the file");
            return Response::makeError(file, "Failed to read summary");
        }
    } else if (status != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Logbook::getSummary: No summary from the resource");
        return Response::makeError(status, "Failed to read summary");
    }
    return decodeMove(move, bytes, true, targetPath);
}

// Refuses a malformed file member before the device is contacted, but resolves the path only after
// prepare, so a device error is reported ahead of a path that is out of bounds.
Response Logbook::getMove(LogbookResource resource, const std::string& serial,
                          const std::string& moveId, const ltjson::Json& body) {
    FileChoice target;
    Response refusal;
    if (!chooseFile(body, "ToFileURI", "ToFile", target, refusal)) return refusal;
    // The values follow the member order of MoveContext; version, flag and descriptors start empty
    // and are filled by prepare.
    MoveContext move{serial, moveId, {}, false, {}};
    const Response prepared = prepare(move);
    if (prepared.status() != OK) return prepared;
    std::string path;
    if (target.given) {
        path = getFullFilePath(target.text, target.isUri);
        // An empty path must not go on from here: decodeMove would take it as "no file" and answer
        // with the JSON in the body.
        if (path.empty()) {
            return Response::makeError(BAD_REQUEST,
                                       resource == DATA ? kDataOpenError : kSummaryOpenError);
        }
    }
    return resource == DATA ? getData(move, path) : getSummary(move, path);
}

// Writes data, summary or both with a single prepare, so the version and descriptors are fetched
// once for the two files. With neither member given it answers OK without contacting the device.
Response Logbook::getToFile(const std::string& serial, const std::string& moveId,
                            const ltjson::Json& body) {
    FileChoice data;
    FileChoice summary;
    Response refusal;
    if (body[fileKey(body, "DataFileURI", "DataFile")].type() == ltjson::Json::NUL &&
        body[fileKey(body, "SummaryFileURI", "SummaryFile")].type() == ltjson::Json::NUL) {
        return statusOnly(OK);
    }
    // Both members are checked before anything is read, so an invalid summary member also keeps
    // the data file from being written.
    if (!chooseFile(body, "DataFileURI", "DataFile", data, refusal) ||
        !chooseFile(body, "SummaryFileURI", "SummaryFile", summary, refusal)) {
        return refusal;
    }
    MoveContext move{serial, moveId, {}, false, {}};
    const Response prepared = prepare(move);
    if (prepared.status() != OK) return prepared;
    // The data goes first, and its failure ends the request before the summary is tried. When the
    // summary fails instead, the data file has already been written.
    if (data.given) {
        const std::string path = getFullFilePath(data.text, data.isUri);
        if (path.empty()) return Response::makeError(BAD_REQUEST, kDataOpenError);
        const Response written = getData(move, path);
        if (written.status() != OK) return written;
    }
    if (summary.given) {
        const std::string path = getFullFilePath(summary.text, summary.isUri);
        if (path.empty()) return Response::makeError(BAD_REQUEST, kSummaryOpenError);
        const Response written = getSummary(move, path);
        if (written.status() != OK) return written;
    }
    // The JSON is in the files by now, so the answer carries the status alone.
    return statusOnly(OK);
}

}  // namespace KDX
