/*
 * Answers a GET for a serial's entries with the watch's sleep history as JSON. Once the path is
 * accepted, getSleepHistoryJson obtains the descriptors, has getSleepHistoryKbem fetch the history
 * through a file, decodes the history with the descriptors and lets convertToKflSchema reshape the
 * text. The parser must be given the descriptors before the data. Descriptors are shared between
 * requests under mDescriptorMutex, while mFileLocks lets one request at a time use the file of a
 * serial. The helpers that reshape JSON return new values and leave their input as it was.
 */
#include "resources/data/Sleep.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "core/kdx/PathParseUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "platform/json/JsonText.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <set>
#include <sstream>
#include <utility>

namespace KDX {

const char* const Sleep::kNewerThanKey = "NewerThan";
const char* const Sleep::kEntriesResource = "entries";
const char* const Sleep::kSleepFileName = "tvxSlp.kbm";
const char* const Sleep::kDSleepDataDescriptorIdentifier = "SLEEP247";
const char* const Sleep::kContentKey = "Content";

namespace {

constexpr unsigned long kHistoryTimeoutMs = 20000;
// The slashes belong to one member name: it is looked up whole, not walked as a path.
const char* const kSleepAttributes = "kelvor/kfl/247/sleep";

// Empty pieces are dropped, so /123//entries/ gives 123 and entries and passes the two-piece test
// in parsePath.
std::vector<std::string> splitPieces(const std::string& path) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(path);
    while (std::getline(in, piece, '/')) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

// The member's value, or null when absent.
const ltjson::Json* findMember(const ltjson::Json::object& members, const std::string& key) {
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

ltjson::Json::object replaced(const ltjson::Json::object& members, const std::string& key,
                              ltjson::Json value) {
    ltjson::Json::object out = members;
    for (auto& member : out) {
        if (member.first == key) member.second = std::move(value);
    }
    return out;
}

// "Quality" renamed "SleepQuality" where the header has no SleepQuality of its own.
ltjson::Json convertHeader(const ltjson::Json& header) {
    const ltjson::Json::object& members = header.object_items();
    // A null pointer means the key is absent, while a member holding JSON null gives a valid
    // pointer. The rename below therefore also happens when SleepQuality is present but null.
    const ltjson::Json* quality = findMember(members, "Quality");
    const ltjson::Json* sleepQuality = findMember(members, "SleepQuality");
    if (quality == nullptr ||
        (sleepQuality != nullptr && sleepQuality->type() != ltjson::Json::NUL)) {
        return header;
    }
    ltjson::Json::object out;
    for (const auto& member : members) {
        // A null SleepQuality is left out so that the renamed member does not become a second one:
        // {"Quality": 80, "SleepQuality": null} turns into {"SleepQuality": 80}.
        if (member.first == "SleepQuality") continue;
        if (member.first == "Quality") {
            out.emplace_back("SleepQuality", member.second);
        } else {
            out.push_back(member);
        }
    }
    return ltjson::Json(std::move(out));
}

// A sample whose attributes carry a sleep object, rewritten; any other value unchanged.
ltjson::Json convertSample(const ltjson::Json& sample) {
    if (sample.type() != ltjson::Json::OBJECT) return sample;
    const ltjson::Json& attributes = sample["Attributes"];
    if (attributes.type() != ltjson::Json::OBJECT) return sample;
    const ltjson::Json& sleep = attributes[kSleepAttributes];
    if (sleep.type() != ltjson::Json::OBJECT) return sample;

    ltjson::Json newAttributes = attributes;
    const ltjson::Json& header = sleep["Header"];
    if (header.type() == ltjson::Json::OBJECT) {
        const ltjson::Json newSleep(
            replaced(sleep.object_items(), "Header", convertHeader(header)));
        newAttributes =
            ltjson::Json(replaced(attributes.object_items(), kSleepAttributes, newSleep));
    }
    // Attributes leaves as a string holding JSON text, not as an object, even when the sleep
    // object had no header to convert. Samples returned earlier keep theirs as it was.
    return ltjson::Json(replaced(sample.object_items(), "Attributes", newAttributes.dump()));
}

}  // namespace

Sleep::Sleep(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
             std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem)
    : ServerNode<JsonBody>("Sleep", server, true),
      mConnectedDevices(std::move(connectedDevices)),
      mDevice(std::make_unique<LT::Sync<JsonBody>>(
          std::dynamic_pointer_cast<LT::Lattice>(lattice.lock()),
          std::set<Status>{OK, CREATED, NO_CONTENT, NOT_FOUND, RANGE_NOT_SATISFIABLE, BAD_GATEWAY,
                           GATEWAY_TIMEOUT},
          3, 0)),
      mFileSystem(std::move(fileSystem)) {}

Sleep::~Sleep() = default;

Response Sleep::get(const Header& header, const ltjson::Json& body) {
    const ltjson::Json& newerThanValue = body[kNewerThanKey];
    // A missing or non-numeric NewerThan counts as 0, which then goes to the watch as the
    // timestamp.
    const std::int64_t newerThan =
        newerThanValue.type() == ltjson::Json::NUMBER ? newerThanValue.int_value() : 0;
    std::string serial;
    SleepResource resource = NONE;
    const Response path = parsePath(header, getFullName(), serial, resource);
    if (path.status() != OK) return path;
    return getSleepHistoryJson(serial, newerThan);
}

// Accepts exactly two pieces and ignores case in the second, so 123/Entries passes. The serial may
// already be set when a later test refuses the path, so the caller must look at the status first.
Response Sleep::parsePath(const Header& header, const std::string& nodeFullName,
                          std::string& serial, SleepResource& resource) const {
    resource = NONE;
    // Path errors travel as the answer's body.
    const auto refuse = [](const char* text) { return Response(BAD_REQUEST, text, {}, {}); };
    const std::vector<std::string> pieces =
        splitPieces(PathParseUtil::getSubPath(nodeFullName, header.mUri));
    if (pieces.empty()) return refuse("invalid path - missing path parameters");
    serial = pieces[0];
    if (pieces.size() < 2) return refuse("invalid path - missing resource path");
    if (pieces.size() > 2) return refuse("invalid path - too many parameters");
    if (Util::tolower(pieces[1]) != kEntriesResource) {
        return refuse("invalid path - unknown resource");
    }
    resource = ENTRIES;
    return Response(OK, {}, {}, {});
}

Response Sleep::getSleepHistoryJson(const std::string& serial, std::int64_t newerThan) {
    // Descriptors are obtained before the history because getSleepHistoryKbem deletes the file
    // after reading it. If there are no descriptors to decode with, the history is not requested
    // at all.
    const std::string sw = DescriptorUtil::getSwVersion(mConnectedDevices, serial);
    std::vector<std::uint8_t> descriptors;
    const DescriptorUtil::Reader reader = [this, &serial](std::vector<std::uint8_t>& bytes) {
        return DescriptorUtil::readDescriptorsFromDevice(*mDevice, serial,
                                                         kDSleepDataDescriptorIdentifier, bytes);
    };
    const Response found =
        DescriptorUtil::getDescriptors(serial, sw, mDescriptors, reader, mDescriptorMutex,
                                       descriptors, kDSleepDataDescriptorIdentifier);
    if (found.status() != OK) return found;

    std::vector<std::uint8_t> history;
    const Status status = getSleepHistoryKbem(serial, newerThan, history);
    if (status == NO_CONTENT) return Response(NO_CONTENT, {}, {}, {});
    if (status != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Sleep::getSleepHistoryJson: %s",
                     "Failed to read data");
        return Response::makeError(status, "Failed to read data");
    }

    // Called when either decode fails, since bad descriptors can spoil both steps. The software
    // version is looked up again at that moment.
    const auto dropDescriptors = [&] {
        DescriptorUtil::removeDescriptors(
            serial, DescriptorUtil::getSwVersion(mConnectedDevices, serial), mDescriptorMutex,
            mDescriptors, kDSleepDataDescriptorIdentifier);
    };
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "Sleep::getSleepHistoryJson: decode descriptors");
    BKFL::KflParser parser;
    try {
        parser.decode(descriptors.data(), descriptors.size());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Sleep::getSleepHistoryJson: %s",
                     "Failed to decode descriptors");
        dropDescriptors();
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode descriptors");
    }
    // Reached when the file was empty, or when the watch answered OK instead of CREATED:
    // getSleepHistoryKbem then returns OK without filling the vector. The descriptors are kept, as
    // they have just decoded.
    if (history.empty()) return Response::makeError(INTERNAL_SERVER_ERROR, "Empty KBEM");

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Sleep::getSleepHistoryJson: decoding data");
    std::string decoded;
    try {
        decoded = sjson::write(parser.decodeToJson(history.data(), history.size(), false));
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Sleep::getSleepHistoryJson: %s",
                     "Failed to decode data");
        dropDescriptors();
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to decode data");
    }
    std::string converted;
    if (!convertToKflSchema(decoded, converted)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Json parsing error");
    }
    return Response(OK, std::move(converted), {}, {});
}

Status Sleep::getSleepHistoryKbem(const std::string& serial, std::int64_t newerThan,
                                  std::vector<std::uint8_t>& bytes) {
    // The file name is the same for every request, so a second request for this serial could
    // replace or delete the file between the GET and the read. The hold lasts until return, past
    // the delete.
    const SerialLocks::Hold hold = mFileLocks.lock(serial);
    const std::string contract =
        ltjson::Json(
            ltjson::Json::object{{"timestamp", ltjson::Json(static_cast<long long>(newerThan))},
                                 {"filename", ltjson::Json(kSleepFileName)}})
            .dump();
    const auto answer =
        mDevice->op(ltclient::Operation::GET, "/net/" + serial + "/Daily/Sleep/Timeline/Data",
                    contract, kHistoryTimeoutMs);
    // Only CREATED leads on to the file. Other statuses go back unchanged, and the caller turns
    // NO_CONTENT into an answer without a body.
    if (answer.status() != CREATED) return answer.status();

    const Status read = mFileSystem->readFile(serial, kSleepFileName, bytes);
    if (read != OK) return read;
    // The bytes are already in memory, so a failed delete is logged and does not fail the request.
    if (mFileSystem->deleteFile(serial, kSleepFileName) != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Sleep::getSleepHistoryKbem: Failed to delete %s", kSleepFileName);
    }
    return OK;
}

// Text that does not parse gives false and leaves the output untouched; text without a Samples
// array is passed on verbatim. Otherwise the result holds Samples alone, with one element for each
// input element in the same order, and other top-level members are not carried over.
bool Sleep::convertToKflSchema(const std::string& json, std::string& out) {
    std::string error;
    const ltjson::Json parsed = ltjson::Json::parse(json, error);
    if (!error.empty()) return false;
    const ltjson::Json& samples = parsed["Samples"];
    if (samples.type() != ltjson::Json::ARRAY) {
        out = json;
        return true;
    }
    ltjson::Json::array converted;
    converted.reserve(samples.array_items().size());
    for (const ltjson::Json& sample : samples.array_items())
        converted.push_back(convertSample(sample));
    out.clear();
    ltjson::Json(ltjson::Json::object{{"Samples", ltjson::Json(std::move(converted))}}).dump(out);
    return true;
}

}  // namespace KDX
