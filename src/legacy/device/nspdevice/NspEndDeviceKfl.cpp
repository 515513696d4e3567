// The KFL half of NspEndDevice: descriptors and their cache, KFL data, the KBEM logbook.
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <exception>
#include <sstream>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Version.h"
#include "kbem/KflDecoder.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/logs/KflNamespace.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/timeline/LogbookUtil.h"

using boost::property_tree::ptree;

namespace {

// Counts decoding attempts, the first included; a failed read ends the load at once.
constexpr int kDescriptorAttempts = 3;
constexpr std::uint8_t kPathDescriptorSubId = 2;
// A KBEM message is an 8-byte header; an encoding of no more found no descriptor.
constexpr std::size_t kKbemHeaderSize = 8;
// What a split write puts before the records of each packet.
constexpr std::uint32_t kPathSetOverhead = 14;
// Compared byte for byte with the caller's query in getKflData, so even an extra space misses the
// settings fallback.
constexpr const char* kDeviceSettingsQuery = "<kfl.DeviceSettings/>";
constexpr const char* kLogbookQuery = "<kfl.DeviceLogBook/>";
constexpr const char* kStatusPath = "kfl.Vellum.RequestStatus";

// Without a message an earlier "Message" stays in the tree, so a status that is reused has to be
// emptied first.
void setStatus(ptree& status, unsigned code, const char* message = nullptr) {
    status.put("Status", code);
    if (message) status.put("Message", message);
}

unsigned statusOf(KDX::Status status) { return static_cast<unsigned>(status); }

// The number an entry is filtered and reported by. A textual "LogId" wins, then "Time", then
// "DateTime"; the two times go through the same conversion.
std::uint32_t logId(const ltjson::Json& entry) {
    const ltjson::Json& logIdText = entry["LogId"];
    if (logIdText.type() == ltjson::Json::STRING) {
        const std::string& text = logIdText.string_value();
        // "1F.LOG": the id in hexadecimal before the ".LOG" ending.
        if (text.size() <= 4) return 0;
        // "1F.LOG" has six characters, so two digits remain and give 31. The last four characters
        // are cut whatever they are, parsing stops at the first character that is not hexadecimal,
        // and a text without leading digits gives 0.
        const std::string digits = text.substr(0, text.size() - 4);
        return static_cast<std::uint32_t>(std::strtoull(digits.c_str(), nullptr, 16));
    }
    const ltjson::Json& time = entry["Time"];
    if (time.type() == ltjson::Json::STRING)
        return Vellum::LogbookUtil::timeToId(time.string_value());
    return Vellum::LogbookUtil::timeToId(entry["DateTime"].string_value());
}

}  // namespace

// There is no separate flag: an empty registry means not loaded, which is how failLoad makes the
// next call load again.
bool NspEndDevice::descriptorsLoaded() const { return !mDescriptors->getDescriptors().empty(); }

// The load result is dropped, so after a failure the registry comes back empty. The pointer is to
// the shared registry, whose contents a later reload replaces in place; hold lockRegistry while
// decoding with it.
std::shared_ptr<BKFL::KflDescriptor> NspEndDevice::getDescriptors() {
    loadDescriptor(false);
    return mDescriptors;
}

void NspEndDevice::failLoad() {
    // A load that fails leaves no descriptors, so the next operation tries again.
    const auto lock = lockRegistry();
    mDescriptors->clear();
}

// `pathUsable` belongs to the caller and is cleared once the device says it does not support path
// descriptors, so later attempts of the same load skip that request. Only that answer leads to the
// settings descriptors; any other failure is returned at once. The blob is written only on
// success.
DeviceResult NspEndDevice::readDescriptorBlob(bool& pathUsable, std::vector<std::uint8_t>& blob) {
    if (pathUsable) {
        Task::NSP::PathDescriptorGet task(Task::NSP::kKflPathMsgId, kPathDescriptorSubId, this);
        prepareTask(task, true);
        const int result = task.runTask();
        if (result == Task::TASK_RESULT_NOT_SUPPORTED) {
            pathUsable = false;
        } else if (result != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspEndDevice::loadDescriptor: Failed to read (path) descriptors");
            return taskResultToDeviceResult(result);
        } else {
            // Copied out because the task, and the data it holds, ends with this scope.
            blob.assign(task.getData(), task.getData() + task.getDataSize());
            return DEVICE_RESULT_OK;
        }
    }
    Task::NSP::DescriptorLoad task(this);
    prepareTask(task, true);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::loadDescriptor: Failed to read (settings) descriptors");
        return taskResultToDeviceResult(result);
    }
    blob.assign(task.getData(), task.getData() + task.getDataSize());
    return DEVICE_RESULT_OK;
}

// Takes the descriptor blob from the log library or the device, decodes it aside, then swaps it
// into the shared registry. `force` skips both the check for loaded descriptors and the library's
// copy. Any failure empties the registry, even when a forced reload began with working
// descriptors.
DeviceResult NspEndDevice::loadDescriptor(bool force) {
    if (!force && descriptorsLoaded()) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "NspEndDevice: Load BKFL descriptors");
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    bool pathUsable = true;
    for (int attemptsLeft = kDescriptorAttempts;; --attemptsLeft) {
        int major = 0, minor = 0, patch = 0;
        getSoftwareVersion(&major, &minor, &patch);
        // A major version of 255 makes each load read from the device even if the library has a
        // blob for that version. It does not reload descriptors that are already in the registry.
        const bool forced = force || major == 255;
        // The library key, "2.5.300" for example: a device with new software finds no entry under
        // its old version and is read again.
        const std::string version =
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
        const std::string serial = getSerialNumber();

        std::vector<std::uint8_t> blob;
        const bool cached = library->getDeviceDescriptors(serial, version, blob);
        // With a cached blob and no force this is false, and the load causes no traffic for
        // descriptors.
        const bool fromDevice = !cached || forced;
        if (fromDevice) {
            // A forced load may have received the cached blob above; it must not mix with what the
            // device sends.
            blob.clear();
            const DeviceResult read = readDescriptorBlob(pathUsable, blob);
            if (read != DEVICE_RESULT_OK) {
                failLoad();
                return read;
            }
        }

        // Decoded into a registry of its own: requests decode with the shared one meanwhile,
        // and only a blob that decodes replaces its contents.
        const auto fresh = std::make_shared<BKFL::KflDescriptor>();
        try {
            BKFL::KflParser parser(fresh);
            // Decoding fills the registry the parser was built on; the tree it returns is not
            // needed here.
            parser.decode(blob.data(), blob.size());
        } catch (const std::exception&) {
            // The counter runs 3, 2, 1: the first two failures go round again and the third gives
            // up.
            if (attemptsLeft >= 2) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "NspEndDevice::loadDescriptor: Failed to decode -> retrying to load "
                             "and decode");
                continue;
            }
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspEndDevice::loadDescriptor: Failed to decode -> giving up");
            failLoad();
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        {
            // The lock covers just the swap, not the reading and decoding before it, so other
            // requests wait only briefly. Replacing the contents rather than the pointer lets
            // parsers already built on mDescriptors see the new ones.
            const auto lock = lockRegistry();
            mDescriptors->replaceWith(*fresh);
        }
        // A blob reaches the library only after it has decoded, so one that cannot be decoded
        // never replaces a stored entry. A blob that came from the library needs no writing back.
        if (fromDevice) {
            // The entry is refreshed, never removed: its logs, sync times and settings backup
            // stay; the new blob replaces the old one.
            library->updateDevice(getDeviceInfoTree());
            library->setDeviceDescriptors(serial, version, blob.size(), blob.data());
        }
        return DEVICE_RESULT_OK;
    }
}

// Tests whether the loaded descriptors know the query and, as a side effect, leaves the encoded
// message in the parser. getKflData and loadKbemLogbook send that message from parser.data(), so
// the parser must not be used for anything else in between. A null query is treated as empty text.
DeviceResult NspEndDevice::encodeKflQuery(BKFL::KflParser& parser, const char* kfl) {
    const std::string text = kfl ? kfl : "";
    std::size_t size = 0;
    {
        const auto lock = lockRegistry();
        size = parser.encode(text, std::string(), 0);
    }
    // A size of 8 is the bare header, with nothing matched; from 9 on at least some content was
    // encoded.
    if (size > kKbemHeaderSize) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "NspEndDevice::encodeKflQuery: Failed to find matching descriptor to [%s]",
                 text.c_str());
    return DEVICE_RESULT_NOT_VALID_DATA;
}

// Encodes the query with the descriptors, sends it as a path request and returns the answer as
// XML. The reply carries a request status on failure too, so it can be read whatever the result.
// When no descriptor matches, the settings query falls back to the older settings request, while
// any other query gets one forced reload and one more encoding.
DeviceResult NspEndDevice::getKflData(const std::string& query, std::string& reply) {
    ptree answer;
    ptree status;
    DeviceResult result = DEVICE_RESULT_OK;
    try {
        result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspEndDevice::getKflData: Failed to load descriptors from the device");
            setStatus(status, statusOf(deviceResultToStatusCode(result)),
                      "Failed to load descriptors from the device");
        } else {
            // Shares the registry, so a forced reload below is seen by this parser.
            BKFL::KflParser parser(mDescriptors);
            int taskResult = Task::TASK_RESULT_OK;
            // Not yet an error: a failure here only selects one of the fallbacks below.
            bool pathQuery = encodeKflQuery(parser, query.c_str()) == DEVICE_RESULT_OK;
            bool done = false;
            // The settings request needs no encoded query, so this branch leaves `pathQuery` false
            // and the path request below is skipped.
            if (!pathQuery && query == kDeviceSettingsQuery) {
                Task::NSP::SettingsLoad task(this);
                prepareTask(task, true);
                taskResult = task.runTask();
                if (taskResult == Task::TASK_RESULT_OK) {
                    const auto lock = lockRegistry();
                    answer = parser.decode(task.getData(), task.getDataSize());
                }
            } else if (!pathQuery) {
                // The descriptors may not match what the device has now, so they are read from it
                // again, past the library. The parser shares the registry and needs no rebuilding
                // before the second encoding.
                result = loadDescriptor(true);
                if (result != DEVICE_RESULT_OK) {
                    setStatus(status, statusOf(deviceResultToStatusCode(result)),
                              "Failed to force load descriptors from the device");
                    // `taskResult` is still OK here because no task has run; without this flag the
                    // end of the method would overwrite the error with status 200.
                    done = true;
                } else if ((result = encodeKflQuery(parser, query.c_str())) != DEVICE_RESULT_OK) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "NspEndDevice::encodeKflQuery: could not encode %s",
                                 query.c_str());
                    setStatus(status, statusOf(deviceResultToStatusCode(result)),
                              "Could not encode query to binary format");
                    done = true;
                } else {
                    // The second encoding left a valid message in the parser, so the query goes on
                    // as an ordinary path request.
                    pathQuery = true;
                }
            }
            if (pathQuery) {
                // Copied out of the parser, as the same parser decodes the answer further down.
                const std::vector<std::uint8_t> encoded = parser.data();
                Task::NSP::PathGet task(encoded.data(), encoded.size(), this);
                prepareTask(task, true);
                taskResult = task.runTask();
                if (taskResult == Task::TASK_RESULT_OK) {
                    // Taken only after the task has finished, so a slow device does not hold up
                    // other users of the registry.
                    const auto lock = lockRegistry();
                    answer = parser.decode(task.getData(), task.getDataSize());
                }
            }
            if (!done && taskResult != Task::TASK_RESULT_OK) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "NspEndDevice::getKflData: Failed to read");
                setStatus(status, statusOf(taskResultToStatusCode(taskResult)),
                          "Failed to read from device");
                result = taskResultToDeviceResult(taskResult);
            } else if (!done) {
                // An answer without a "kfl" element gets no attributes, yet still counts as
                // success with status 200.
                if (auto kfl = answer.get_child_optional("kfl")) {
                    kfl->put("<xmlattr>.Version", Vellum::getVersionString());
                    kfl->put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
                    kfl->put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
                    kfl->put("<xmlattr>.xmlns", Logging::kKflNamespace);
                }
                setStatus(status, 200);
                result = DEVICE_RESULT_OK;
            }
        }
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::getKflData: Failed to decode");
        // The exception may come after a status was set; starting from an empty one keeps an old
        // message from standing beside the 400.
        status = ptree();
        setStatus(status, 400);
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Has to come last: each decode assigns the whole `answer`, so a status stored earlier would
    // be lost. If nothing was decoded, this creates the "kfl" element itself.
    answer.put_child(kStatusPath, status);
    reply = BKFL::KflDecoder::treeToStr(answer);
    return result;
}

DeviceResult NspEndDevice::setKflData(const std::string& kfl) {
    std::string reply;
    return setKflData(kfl, reply);
}

// Encodes the KFL text with the descriptors and writes it as one path task. Unlike getKflData it
// neither reloads descriptors nor tries another request when nothing matches.
DeviceResult NspEndDevice::setKflData(const std::string& kfl, std::string& reply) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "NspEndDevice::setKflData");
    reply.clear();
    ptree answer;
    // Refers to the node inside `answer`, so the setStatus calls below write straight into the
    // reply. That holds because `answer` is not assigned again, as it is in getKflData.
    ptree& status = answer.put_child(kStatusPath, ptree());
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) {
        setStatus(status, statusOf(deviceResultToStatusCode(result)),
                  "Failed to load descriptors from the device");
    } else {
        BKFL::KflParser parser(mDescriptors);
        result = encodeKflQuery(parser, kfl.c_str());
        // With no matching descriptor the method ends with `reply` still empty, so callers should
        // check the result before parsing it.
        if (result != DEVICE_RESULT_OK) return result;
        // A device that takes no record longer than one packet gets chunks cut to fit.
        std::size_t size = 0;
        // Encodes the text again, now for sending. With a packet size of 512 the limited form cuts
        // chunks to 512 - 14 = 498 bytes. A packet size of 14 or less encodes nothing, which also
        // keeps the unsigned subtraction from wrapping; `size` stays 0 and the write is reported
        // as failed to encode.
        if (!binKflChunkMustFitIntoOneNspPacket()) {
            const auto lock = lockRegistry();
            size = parser.encode(kfl, std::string(), 0);
        } else if (getMaxDataSize() > kPathSetOverhead) {
            const auto lock = lockRegistry();
            size = parser.encode(kfl, std::string(), getMaxDataSize() - kPathSetOverhead);
        }
        if (size == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspEndDevice::setKflData: could not encode");
            setStatus(status, 400, "Failed to encode to binary format");
            result = DEVICE_RESULT_ERROR;
        } else {
            // Takes exactly the `size` bytes that encode reported, from the start of the parser's
            // buffer, into a copy that lives as long as the task.
            const std::vector<std::uint8_t> encoded(parser.data().begin(),
                                                    parser.data().begin() + size);
            Task::NSP::PathSet task(encoded.data(), static_cast<std::uint32_t>(encoded.size()),
                                    this);
            prepareTask(task, true);
            const int taskResult = task.runTask();
            if (taskResult != Task::TASK_RESULT_OK) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "NspEndDevice::setKflData: Failed to write to device");
                setStatus(status, statusOf(taskResultToStatusCode(taskResult)),
                          "Failed to write to device");
                result = taskResultToDeviceResult(taskResult);
            } else {
                setStatus(status, 200);
                result = DEVICE_RESULT_OK;
            }
        }
    }
    reply = BKFL::KflDecoder::treeToStr(answer);
    return result;
}

// By default a write is encoded without a chunk limit. A family whose devices need each chunk
// inside one packet overrides this to return true.
bool NspEndDevice::binKflChunkMustFitIntoOneNspPacket() { return false; }

// Reads the logbook once and decodes the same bytes twice: into a tree kept in mDeviceData, and
// into JSON from which processLogbookResponse builds the reply. The reply is assigned only on
// success, so after a failure it keeps what the caller had in it.
DeviceResult NspEndDevice::loadKbemLogbook(std::string& reply, const ltjson::Json& request) {
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) return result;
    BKFL::KflParser parser(mDescriptors);
    result = encodeKflQuery(parser, kLogbookQuery);
    if (result != DEVICE_RESULT_OK) return result;
    const std::vector<std::uint8_t> encoded = parser.data();
    Task::NSP::PathGet task(encoded.data(), encoded.size(), this);
    prepareTask(task, true);
    const int taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::loadKbemLogbook: Failed to read logbook from the device");
        return taskResultToDeviceResult(taskResult);
    }
    try {
        ptree tree;
        {
            const auto lock = lockRegistry();
            tree = parser.decode(task.getData(), task.getDataSize());
        }
        // An answer without a logbook leaves the earlier one in mDeviceData. One that has it is
        // stored at once, and stays stored even if the JSON step below fails.
        if (auto logbook = tree.get_child_optional("kfl.DeviceLogBook"))
            mDeviceData.put_child("kfl.DeviceLogBook", *logbook);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::loadKbemLogbook: Failed to decode logbook content to ptree");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    std::string json;
    try {
        std::ostringstream out;
        {
            // A second, separate lock: the registry is free between the two decodes, so neither
            // may count on state from the other.
            const auto lock = lockRegistry();
            parser.decodeToJson(task.getData(), task.getDataSize(), out, false);
        }
        json = out.str();
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::loadKbemLogbook: Failed to decode logbook content to JSON");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return processLogbookResponse(json, request, reply) ? DEVICE_RESULT_OK
                                                        : DEVICE_RESULT_NOT_VALID_DATA;
}

// Turns the decoded logbook into the list of entries newer than the request's "StartAfterId", in
// the logbook's order. It is static and uses neither the device nor the registry, so it needs no
// lock.
bool NspEndDevice::processLogbookResponse(const std::string& json, const ltjson::Json& request,
                                          std::string& reply) {
    std::string error;
    const ltjson::Json document = ltjson::Json::parse(json, error);
    if (!error.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspEndDevice::processLogbookResponse: Failed to parse logbook result as "
                     "JSON");
        return false;
    }
    const ltjson::Json& summary = document["kfl"]["DeviceLogBook"]["Summary"];
    ltjson::Json::array elements;
    // A logbook with a count of 0 is not an error: the reply is an empty "elements" list and the
    // result true.
    if (summary["Count"].int_value() > 0) {
        const auto after = static_cast<std::uint32_t>(request["StartAfterId"].uint_value());
        for (const ltjson::Json& entry : summary["Entries"].array_items()) {
            const std::uint32_t id = logId(entry);
            // Strictly greater: with a "StartAfterId" of 31, "1F.LOG" is left out and "20.LOG",
            // which is 32, is kept. An id of 0 is dropped whatever the request asks for.
            if (id <= after) continue;
            const std::uint64_t duration = entry["Header"]["Duration"].uint_value();
            std::uint64_t size = 0;
            const ltjson::Json& area = entry["MemArea"];
            if (area.type() == ltjson::Json::OBJECT) {
                // The data may lie in two pieces, and the size is the sum of both spans: 0x1000 to
                // 0x1800 and 0 to 0x200 give 2048 + 512 = 2560. An entry without a "MemArea"
                // object is reported with size 0.
                size = area["EndAddress1"].uint_value() - area["StartAddress1"].uint_value() +
                       area["EndAddress2"].uint_value() - area["StartAddress2"].uint_value();
            }
            // The timestamp is the id plus the duration, so id 1000 with duration 600 gives 1600.
            // The id is widened to 64 bits first, so the sum does not wrap at 32.
            elements.emplace_back(ltjson::Json::object{
                {"Id", ltjson::Json(static_cast<unsigned long long>(id))},
                {"ModificationTimestamp",
                 ltjson::Json(static_cast<unsigned long long>(std::uint64_t{id} + duration))},
                {"Size", ltjson::Json(static_cast<unsigned long long>(size))}});
        }
    }
    reply =
        ltjson::Json(ltjson::Json::object{{"elements", ltjson::Json(std::move(elements))}}).dump();
    return true;
}
