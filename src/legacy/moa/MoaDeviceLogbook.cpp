// The logbook half of MoaDevice: the KFL logbook, single logs as timeline JSON, moves stored
// in the log library, the synced flags of logs and the event log.
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "kbem/KflParser.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/logs/PMemEventLogParser.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/model/timeline/LogbookUtil.h"

using boost::property_tree::ptree;

namespace {

// Reads the watch's logbook and the moves it lists, turns single logs into timeline JSON, stores
// raw logs as files recorded in the log library, and reads or sets a log's synced flag. pathQuery
// fetches the logbook tree, whose entries name segments of watch memory that logSegment checks.
// Several moves go from the plan of getLogsToLoad through readLogMemory into files; a single log
// goes from getMoveAddress through readLogFromMemory to the parser. mDeviceData caches the
// logbook, so some methods read it from the watch only when its entry list is absent.
constexpr const char* kLogbookQuery = "<kfl.DeviceLogBook/>";
constexpr const char* kEntry = "Entry";
constexpr const char* kRawCopyDirectory = "logbook";
constexpr int kRawCopies = 10;

// The first segment that a logbook entry's MemArea describes, or the second: start and size.
struct Segment {
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

// A missing path and a text that is not a number both give the fallback. Callers pass -1, which no
// valid address or size can equal.
long long intOr(const ptree& tree, const std::string& path, long long fallback) {
    return tree.get_optional<long long>(path).value_or(fallback);
}

// The LogTime of each log the library holds for `serial`, read once per logbook: the library
// answers each single question by copying the serial's whole list.
std::set<std::string> storedLogTimes(Vellum::LogLibrary& library, const std::string& serial) {
    std::set<std::string> times;
    // Logs without a LogTime are skipped. The zero separator makes the name a single key that is
    // not split at dots.
    for (const auto& log : library.getDeviceLogs(serial))
        if (const auto time = log.second.get_child_optional(ptree::path_type("LogTime", '\0')))
            times.insert(time->data());
    return times;
}

// Whether `IsRvkSynced` is present and equal to `value`.
// Whether an encoded sync-state message holds the entry's time and flag.
bool carriesSyncState(const std::shared_ptr<BKFL::KflDescriptor>& registry,
                      const std::vector<std::uint8_t>& message, std::size_t size) {
    // Decodes the message with the registry that encoded it. An exception counts as a missing
    // flag, so markLogSyncState sends nothing. The caller holds the registry lock; none is taken
    // here.
    try {
        BKFL::KflParser parser(registry);
        const ptree decoded = parser.decode(message.data(), size);
        return decoded.get_child_optional(MoaDevice::kLogBookEntriesEntryTimeKey) &&
               decoded.get_child_optional(MoaDevice::kLogBookEntriesEntryIsRvkSyncedKey);
    } catch (const std::exception&) {
        return false;
    }
}

// An entry with a missing or unreadable flag matches neither value, so syncedIs(entry, false) is
// not the opposite of syncedIs(entry, true).
bool syncedIs(const ptree& entry, bool value) {
    const auto synced = entry.get_optional<bool>("IsRvkSynced");
    return synced && *synced == value;
}

}  // namespace

// Logbook.

DeviceResult MoaDevice::loadLogbook(std::string& out, const ltjson::Json& request) {
    return loadKbemLogbook(out, request);
}

// Makes sure the descriptors are loaded first; loadKflLogBookInfo leaves that to its callers.
DeviceResult MoaDevice::loadLogBookInfo(ptree& tree) {
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) return result;
    return loadKflLogBookInfo(tree);
}

// Encodes a query, runs it on the watch and decodes the answer. If encoding fails, the descriptors
// are loaded again by force and encoding is tried once more. The name serves only the log
// messages.
DeviceResult MoaDevice::pathQuery(const char* name, const std::string& query, ptree& decoded) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "MoaDevice::%s", name);
    BKFL::KflParser parser(getDescriptors());
    if (encodeKflQuery(parser, query.c_str()) != DEVICE_RESULT_OK) {
        const DeviceResult reload = loadDescriptor(true);
        if (reload != DEVICE_RESULT_OK) return reload;
        const DeviceResult again = encodeKflQuery(parser, query.c_str());
        if (again != DEVICE_RESULT_OK) return again;
    }
    // The task is built from a pointer to this copy, which therefore has to live until runTask is
    // done.
    const std::vector<std::uint8_t> encoded = parser.data();
    Task::NSP::PathGet task(encoded.data(), encoded.size(), this);
    prepareTask(task, false);
    task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    const int taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoaDevice::%s: Failed to read", name);
        return taskResultToDeviceResult(taskResult);
    }
    try {
        // The registry lock covers only the decoding, not the slow transfer before it.
        const auto lock = lockRegistry();
        decoded = parser.decode(task.getData(), task.getDataSize());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoaDevice::%s: Failed to decode", name);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::loadKflLogBookInfo(ptree& tree) {
    ptree decoded;
    const DeviceResult result = pathQuery("loadKflLogBookInfo", kLogbookQuery, decoded);
    if (result != DEVICE_RESULT_OK) return result;
    // An answer without a logbook leaves the tree as it was and still counts as success, so
    // callers must check for the entries themselves.
    if (const auto logbook = decoded.get_child_optional(kLogBookKey))
        tree.put_child(kLogBookKey, *logbook);
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::loadKflTree(const std::string& query, ptree& tree) {
    ptree decoded;
    const DeviceResult result = pathQuery("loadKflTree", query, decoded);
    if (result != DEVICE_RESULT_OK) return result;
    tree = std::move(decoded);
    return DEVICE_RESULT_OK;
}

bool MoaDevice::logExists(const std::string& time) {
    // A failed load needs no handling here: the entries are then still absent and the answer is
    // false.
    if (!mDeviceData.get_child_optional(kLogBookEntriesKey)) loadLogBookInfo(mDeviceData);
    const auto entries = mDeviceData.get_child_optional(kLogBookEntriesKey);
    if (!entries) return false;
    for (const auto& entry : *entries)
        if (entry.first == kEntry && entry.second.get("Time", "") == time) return true;
    return false;
}

// Log memory.

std::optional<std::pair<std::uint32_t, std::uint64_t>> MoaDevice::logSegment(const ptree& entry,
                                                                             int n) {
    const std::string suffix = std::to_string(n);
    // Gives start and size, or nothing for a segment that cannot be used. Start 1000 and end 1600
    // give (1000, 600). A missing number becomes -1 and is refused, as are an empty or reversed
    // range and an end beyond 32 bits, so the cast of start below cannot lose anything.
    const long long start = intOr(entry, "MemArea.StartAddress" + suffix, -1);
    const long long end = intOr(entry, "MemArea.EndAddress" + suffix, -1);
    if (start < 0 || start >= end || end > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(end - start);
    if (!isValidWatchSize(size)) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(start), size);
}

DeviceResult MoaDevice::getMoveAddress(const ptree& logbook, const std::string& time,
                                       MoveAddress& address) {
    const auto entries = logbook.get_child_optional("Summary.Entries");
    if (!entries) return DEVICE_RESULT_NOT_VALID_DATA;
    for (const auto& child : *entries) {
        // The first entry with the time decides; later ones with the same time are not looked at.
        if (child.first != kEntry || child.second.get("Time", "") != time) continue;
        const auto first = logSegment(child.second, 1);
        if (!first) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::getMoveAddress: Invalid address in entry %s", time.c_str());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        address.startAddress1 = first->first;
        address.size1 = first->second;
        // The second segment is optional. Without it the second half of the address stays as the
        // caller set it up.
        if (const auto second = logSegment(child.second, 2)) {
            address.startAddress2 = second->first;
            address.size2 = second->second;
        }
        return DEVICE_RESULT_OK;
    }
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MoaDevice::getMoveAddress: Entry %s not found", time.c_str());
    return DEVICE_RESULT_INVALID_INPUT;
}

DeviceResult MoaDevice::readLogBlockFromMemory(std::uint32_t address, std::uint64_t size,
                                               std::vector<std::uint8_t>& out) {
    // An absent second segment arrives here as size 0 and is a success without a transfer.
    if (size == 0) return DEVICE_RESULT_OK;
    if (!isValidWatchSize(size)) return DEVICE_RESULT_NOT_VALID_DATA;
    std::vector<std::uint8_t> block(static_cast<std::size_t>(size));
    std::uint32_t count = 0;
    const DeviceResult result =
        readRawMemory(address, block.data(), static_cast<std::uint32_t>(size), count);
    // Bytes that arrived before a failure are kept as well. loadLogEntryToStreams relies on this
    // to continue where a read broke off.
    out.insert(out.end(), block.begin(), block.begin() + count);
    if (result != DEVICE_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::readLogBlockFromMemory: Failed to read memory (from:%u size:%lu)",
                     address, static_cast<unsigned long>(size));
    return result;
}

DeviceResult MoaDevice::readLogFromMemory(MoveAddress& address, std::vector<std::uint8_t>& out) {
    // A size beyond the watch's memory is refused by the read itself; room is kept only for
    // what can be real.
    const std::uint64_t limit = getExtFlashSize();
    out.reserve(out.size() + std::min(address.size1, limit) + std::min(address.size2, limit));
    // The second segment is not read after a failure in the first, so what is in out stays an
    // unbroken beginning of the log.
    const DeviceResult result = readLogBlockFromMemory(address.startAddress1, address.size1, out);
    if (result != DEVICE_RESULT_OK) return result;
    return readLogBlockFromMemory(address.startAddress2, address.size2, out);
}

// Single logs as timeline JSON.

DeviceResult MoaDevice::loadLogEntry(unsigned index, std::string& out) {
    std::vector<std::uint8_t> bytes;
    return loadLogEntry(index, bytes, out);
}

DeviceResult MoaDevice::loadLogEntry(unsigned index, std::vector<std::uint8_t>& bytes,
                                     std::string& out) {
    std::ostringstream stream;
    // The JSON goes through a local stream, so a failed load leaves the caller's string untouched.
    const DeviceResult result = loadLogEntryToStreams(index, bytes, stream, nullptr);
    if (result == DEVICE_RESULT_OK) out = stream.str();
    return result;
}

DeviceResult MoaDevice::loadLogEntryToStreams(unsigned index, std::ostream& out,
                                              std::ostream* second) {
    std::vector<std::uint8_t> bytes;
    return loadLogEntryToStreams(index, bytes, out, second);
}

DeviceResult MoaDevice::loadLogEntryToStreams(unsigned index, std::vector<std::uint8_t>& bytes,
                                              std::ostream& out, std::ostream* second) {
    // The index is a log id from which the entry's time is derived, not a position in the list.
    // The time is then the key into the logbook.
    const std::string time = Vellum::LogbookUtil::idToTime(index);
    if (time.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadLogEntryToStreams: Empty timestamp");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    if (!mDeviceData.get_child_optional(kLogBookEntriesKey)) {
        const DeviceResult result = loadLogBookInfo(mDeviceData);
        if (result != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::loadLogEntryToStreams: Failed to load logbook");
            return result;
        }
    }
    const auto logbook = mDeviceData.get_child_optional(kLogBookKey);
    if (!logbook || !logbook->get_child_optional("Summary.Entries") ||
        logbook->get<int>("Summary.Count", 0) == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadLogEntryToStreams: No entries");
        return DEVICE_RESULT_INVALID_INPUT;
    }

    MoveAddress address;
    DeviceResult result = getMoveAddress(*logbook, time, address);
    if (result != DEVICE_RESULT_OK) return result;

    // What the caller's vector holds already is not read again.
    const std::uint64_t held = bytes.size();
    if (held == 0) {
    } else if (held <= address.size1) {
        address.startAddress1 += static_cast<std::uint32_t>(held);
        address.size1 -= held;
    } else if (held <= address.size1 + address.size2) {
        address.startAddress2 += static_cast<std::uint32_t>(held - address.size1);
        address.size2 -= held - address.size1;
        address.size1 = 0;
    }

    std::vector<std::uint8_t> fresh;
    result = readLogFromMemory(address, fresh);
    // Appended before the result is checked, so that a caller who passes the same vector again
    // resumes after a partial read.
    bytes.insert(bytes.end(), fresh.begin(), fresh.end());
    if (result != DEVICE_RESULT_OK) return result;
    if (fresh.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadLogEntryToStreams: Failed to read move binary (%s)",
                     time.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }

    ptree options;
    try {
        // Takes the whole log, held and fresh bytes together, and runs before the parse, so it
        // gets the bytes even when they turn out not to parse.
        Vellum::LogbookUtil::saveLogEntry(index, mRealSerial, bytes.data(), bytes.size(),
                                          kRawCopyDirectory, kRawCopies);
        const ptree info = getDeviceInfoTree();
        if (!Vellum::LogLibrary::appInstance()->readLogOptions(
                info.get("model", ""), info.get("version.software", ""), options)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::loadLogEntryToStreams: Failed to read log options (time: %s)",
                         time.c_str());
            return DEVICE_RESULT_ERROR;
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadLogEntryToStreams: Exception while reading log options "
                     "(time: %s, cause: %s)",
                     time.c_str(), e.what());
        return DEVICE_RESULT_ERROR;
    }

    // Starts as false so that an exception and a refused parse end in the same result below.
    bool parsed = false;
    try {
        parsed = Logging::PMemToTimelineParser::parseSlice(out, second, bytes, options, mRealSerial,
                                                           getName(), getHardwareVersionStr(), "");
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadLogEntryToStreams: Exception while parsing move binary "
                     "(time: %s, cause:%s)",
                     time.c_str(), e.what());
    }
    if (parsed) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MoaDevice::loadLogEntryToStreams: Failed to parse move binary (time: %s)",
                 time.c_str());
    return DEVICE_RESULT_NOT_VALID_DATA;
}

// Moves.

std::string MoaDevice::binaryLogPath(const std::string& time) {
    // Colons are not allowed in file names on some systems, so 10:20:30 becomes 10_20_30. The
    // serial and the time both come from the device and go through fileNameFromDeviceText before
    // they join a path.
    std::string stamp = time;
    for (char& c : stamp)
        if (c == ':') c = '_';
    boost::filesystem::path name("binlog_" + Vellum::fileNameFromDeviceText(getSerialNumber()) +
                                 "-" + Vellum::fileNameFromDeviceText(stamp));
    name.replace_extension(".bin");
    return (Vellum::LogLibrary::appInstance()->mPath / name).string();
}

DeviceResult MoaDevice::loadMoves() {
    // loadMoves(tree, filter) reads the logbook only when the entry list is missing; dropping the
    // list here forces a fresh one.
    if (auto summary = mDeviceData.get_child_optional(kLogBookSummaryKey))
        summary->erase("Entries");
    return loadNewMoves(mDeviceData);
}

DeviceResult MoaDevice::loadMoves(ptree& tree) { return loadMoves(tree, MOVE_LOAD_ALL); }

DeviceResult MoaDevice::loadNewMoves(ptree& tree) { return loadMoves(tree, MOVE_LOAD_NEW); }

DeviceResult MoaDevice::loadLatestUnsyncedMove(ptree& tree) {
    return loadMoves(tree, MOVE_LOAD_LATEST_UNSYNCED);
}

DeviceResult MoaDevice::loadMoves(ptree& tree, MoveLoadFilter filter) {
    if (!tree.get_child_optional(kLogBookEntriesKey)) {
        DeviceResult result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK) return result;
        result = loadKflLogBookInfo(tree);
        if (result != DEVICE_RESULT_OK) return result;
        // A logbook without entries after a successful read means there is nothing to load, which
        // is no error.
        if (!tree.get_child_optional(kLogBookEntriesKey)) return DEVICE_RESULT_OK;
    }
    const int count = tree.get<int>(kLogCountKey, 0);
    const int unsynced = tree.get<int>(kUnSyncedLogCountKey, 0);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "MoaDevice::loadMoves: Log count = %d, unsynced = %d", count, unsynced);
    // Only MOVE_LOAD_ALL goes on when the watch counts no unsynced log, as the other filters pick
    // unsynced entries.
    if (filter != MOVE_LOAD_ALL && unsynced == 0) return DEVICE_RESULT_OK;

    // The entries are passed by reference, and getLogsToLoad writes a FileName into those it
    // picks. The returned plan is a separate tree.
    const ptree plan = getLogsToLoad(tree.get_child(kLogBookEntriesKey), filter);
    const auto totalCount = plan.get_optional<int>("TotalCount");
    const auto totalSize = plan.get_optional<std::uint64_t>("TotalSize");
    if (!totalCount || *totalCount <= 0 || !totalSize || *totalSize == 0) return DEVICE_RESULT_OK;

    // Weights are 32-bit; a larger total only coarsens the progress.
    setupProgress(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*totalSize, std::numeric_limits<std::uint32_t>::max())));
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    bool failed = false;
    bool saved = false;
    for (const auto& planned : plan) {
        // The plan holds its two totals beside the entries; they are skipped here.
        if (planned.first != kEntry) continue;
        const ptree& entry = planned.second;
        const std::string time = entry.get("Time", "");
        try {
            std::vector<std::uint8_t> buffer;
            // One log that fails does not stop the others. It is remembered in failed and changes
            // only the final result.
            if (readLogMemory(entry, buffer) != DEVICE_RESULT_OK) {
                failed = true;
                continue;
            }
            if (buffer.empty()) continue;
            const boost::filesystem::path path(entry.get("FileName", ""));
            if (Util::writeFileFromBuffer(path, buffer.data(), buffer.size())) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "MoaDevice::loadMoves: Saved log (Time=%s) to %s", time.c_str(),
                             path.string().c_str());
                ptree log;
                log.put("LogTime", time);
                log.put("SyncedTime",
                        Util::TimeToString(boost::posix_time::microsec_clock::local_time(), true));
                log.put("Filename", path.filename().string());
                // Storing a log does not mark it on the watch; that takes a separate call of
                // markLogSyncState.
                log.put("MarkedToDevice", "false");
                library->addDeviceLog(getDeviceInfoTree(), log);
                saved = true;
            } else {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "MoaDevice::loadMoves: Failed to save log (Time=%s)", time.c_str());
                failed = true;
                try {
                    // A half-written file must not be left under a name that looks like a complete
                    // log. Trouble in removing it is only logged, as the failure is already noted.
                    if (boost::filesystem::exists(path)) boost::filesystem::remove(path);
                } catch (const boost::filesystem::filesystem_error& e) {
                    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                 "MoaDevice::loadMoves: Exception %s", e.what());
                }
            }
        } catch (const std::exception& e) {
            // A log lost this way is a failure of the load like any other.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoaDevice::loadMoves: Exception %s",
                         e.what());
            failed = true;
        }
    }
    mProgressHandler.clear();
    // The library is saved once after the loop, also when some logs failed. A later load then
    // finds the stored ones in the library and fetches only the rest.
    if (saved) library->save();
    if (failed) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::loadMoves: Failure(s) occured while loading");
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

// Builds the plan for loadMoves: an Entry with time, addresses, sizes and file name for each log
// to fetch, and TotalCount and TotalSize. Logs the library already holds are left out whatever the
// filter. Two logs of 1000 and 500 bytes give a count of 2 and a size of 1500.
ptree MoaDevice::getLogsToLoad(ptree& entries, MoveLoadFilter filter) {
    ptree plan;
    std::string latest;
    if (filter == MOVE_LOAD_LATEST_UNSYNCED) {
        latest = getLatestUnsyncedLogTime(entries);
        // Without a candidate the totals are zero, which loadMoves takes as nothing to do.
        if (latest.empty()) {
            plan.put("TotalCount", 0);
            plan.put("TotalSize", 0);
            return plan;
        }
    }
    const std::set<std::string> stored =
        storedLogTimes(*Vellum::LogLibrary::appInstance(), getSerialNumber());
    int count = 0;
    std::uint64_t total = 0;
    for (auto& child : entries) {
        if (child.first != kEntry) continue;
        ptree& source = child.second;
        const std::string time = source.get("Time", "");
        if (filter == MOVE_LOAD_LATEST_UNSYNCED && time != latest) continue;
        // The flag has to be present and false; an entry without it is not taken as new.
        if (filter == MOVE_LOAD_NEW && !syncedIs(source, false)) continue;
        if (stored.count(time) != 0) continue;

        ptree planned;
        planned.put("Time", time);
        // A second segment counts only beside a valid first one. The total gathers the same sizes
        // that readLogMemory later reports as progress steps.
        if (const auto first = logSegment(source, 1)) {
            planned.put("StartAddress1", first->first);
            planned.put("Size1", first->second);
            total += first->second;
            if (const auto second = logSegment(source, 2)) {
                planned.put("StartAddress2", second->first);
                planned.put("Size2", second->second);
                total += second->second;
            }
        }
        const std::string fileName = binaryLogPath(time);
        planned.put("FileName", fileName);
        // The name is also left in the logbook entry, where markTransferredLogsSynced looks for
        // it.
        source.put("FileName", fileName);
        plan.add_child(kEntry, planned);
        ++count;
    }
    plan.put("TotalCount", count);
    plan.put("TotalSize", total);
    return plan;
}

std::string MoaDevice::getLatestUnsyncedLogTime(const ptree& entries) {
    using boost::posix_time::ptime;
    // The starting date is a lower bound: a log stamped at or before it is not chosen. An empty
    // result means that no entry qualifies.
    ptime latest(boost::gregorian::date(2000, 1, 1));
    std::string result;
    const std::set<std::string> stored =
        storedLogTimes(*Vellum::LogLibrary::appInstance(), getSerialNumber());
    for (const auto& child : entries) {
        if (child.first != kEntry || !syncedIs(child.second, false)) continue;
        const std::string text = child.second.get("Time", "");
        if (text.empty() || stored.count(text) != 0) continue;
        std::string spaced = text;
        // time_from_string expects a blank between date and time where the watch writes a T. Only
        // the copy is changed, since the original text is returned and compared with the entries
        // again.
        const auto t = spaced.find('T');
        if (t != std::string::npos) spaced[t] = ' ';
        ptime time;
        try {
            time = boost::posix_time::time_from_string(spaced);
        } catch (const std::exception&) {
            // A time the watch garbled names no log to choose.
            continue;
        }
        if (time.is_special()) continue;
        // The comparison is strict, so of several entries with the same time the first one is
        // kept.
        if (time > latest) {
            latest = time;
            result = text;
        }
    }
    return result;
}

// Reads the one or two segments of a planned entry into one buffer, one after the other. After a
// failed transfer the buffer is empty.
DeviceResult MoaDevice::readLogMemory(const ptree& entry, std::vector<std::uint8_t>& buffer) {
    buffer.clear();
    const std::uint64_t size1 = entry.get<std::uint64_t>("Size1", 0);
    const std::uint64_t size2 = entry.get<std::uint64_t>("Size2", 0);
    // The sizes come from the watch: none may claim more than its memory holds.
    if (!isValidWatchSize(size1) || !isValidWatchSize(size2)) return DEVICE_RESULT_NOT_VALID_DATA;
    buffer.resize(static_cast<std::size_t>(size1 + size2));
    // Stays an error if neither segment has a usable start and size.
    DeviceResult result = DEVICE_RESULT_ERROR;
    std::size_t at = 0;
    for (int n = 1; n <= 2; ++n) {
        const long long start = intOr(entry, "StartAddress" + std::to_string(n), -1);
        const long long size = intOr(entry, "Size" + std::to_string(n), -1);
        if (start < 0 || size < 1) continue;
        const auto length = static_cast<std::uint32_t>(size);
        // Steps are weighted in bytes, in the unit of the total that loadMoves gave to
        // setupProgress.
        mProgressHandler.beginStep(length);
        Task::NSP::ReadPmemRaw task(static_cast<std::uint32_t>(start), length, this);
        prepareTask(task, false);
        task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
        const int taskResult = task.runTask();
        if (taskResult != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::loadMoves: Failed to read memory (from:%i size:%i)",
                         static_cast<int>(start), static_cast<int>(size));
            buffer.clear();
            return taskResultToDeviceResult(taskResult);
        }
        // Copies behind what is already there and moves on by the count getData returns. With 600
        // and 400 bytes, a full first segment puts the second at 600. The minimum keeps the copy
        // inside the buffer.
        at += task.getData(buffer.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(
                                                   length, buffer.size() - at)));
        result = DEVICE_RESULT_OK;
    }
    return result;
}

// Synced flags.

DeviceResult MoaDevice::getLogSyncState(const std::string& time, bool& synced) {
    // Reads the logbook anew into a local tree, so the answer shows the watch's present state and
    // not the cached one. The flag is false on each error path, so the result has to be checked
    // too.
    synced = false;
    ptree info;
    const DeviceResult result = loadLogBookInfo(info);
    if (result != DEVICE_RESULT_OK) return result;
    // A logbook without an entry list lists no log.
    const auto entries = info.get_child_optional(kLogBookEntriesKey);
    if (!entries || entries->empty()) return DEVICE_RESULT_INVALID_INPUT;
    for (const auto& child : *entries) {
        if (child.second.get("Time", "") != time) continue;
        // A listed log without the flag is reported as not synced, with success.
        synced = syncedIs(child.second, true);
        return DEVICE_RESULT_OK;
    }
    return DEVICE_RESULT_INVALID_INPUT;
}

DeviceResult MoaDevice::markLogSyncState(const std::string& time, bool synced) {
    // The flag is encoded with the watch's own descriptors, which nothing may have read yet.
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    ptree state;
    state.put(kLogBookEntriesEntryTimeKey, time);
    state.put(kLogBookEntriesEntryIsRvkSyncedKey, synced ? "true" : "false");
    BKFL::KflParser parser(getDescriptors());
    std::size_t size = 0;
    {
        // Encoding and the trial decoding share one lock. It is released before the task runs, so
        // the transfer does not hold up other users of the registry.
        const auto lock = lockRegistry();
        size = parser.encode(state, std::string(), 0);
        // Descriptors without the entry's time or flag leave them out: a message without them
        // changes nothing on the watch, which would still acknowledge it.
        if (size != 0 && !carriesSyncState(parser.descriptor(), parser.data(), size)) size = 0;
    }
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::markLogSyncState: could not encode syncInfo");
        return DEVICE_RESULT_ERROR;
    }
    // Only the first size bytes of the parser's data are the message; the task is given no more
    // than these.
    const std::vector<std::uint8_t> encoded(parser.data().begin(), parser.data().begin() + size);
    Task::NSP::PathSet task(encoded.data(), static_cast<std::uint32_t>(encoded.size()), this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

void MoaDevice::markTransferredLogsSynced(ptree& tree) {
    // Without an entry list there is nothing to mark.
    const auto entries = tree.get_child_optional(kLogBookEntriesKey);
    if (!entries) return;
    // Marks on the watch those entries that the tree calls synced and that getLogsToLoad gave a
    // file name. The flag in the tree therefore has to be set before this call.
    for (auto& child : *entries) {
        if (child.first != kEntry) continue;
        ptree& entry = child.second;
        if (!syncedIs(entry, true) || entry.get("FileName", "").empty()) continue;
        // A failure does not end the loop. As nothing is returned, MarkedToDevice in the entry is
        // the only trace a caller can find.
        if (markLogSyncState(entry.get("Time", ""), true) != DEVICE_RESULT_OK)
            entry.put("MarkedToDevice", "false");
    }
}

// Event log.

ptree MoaDevice::loadEventLog() {
    // Each failure gives an empty tree, so a caller cannot tell a missing area from a failed read.
    ptree result;
    ptree areas;
    // The cached area table is preferred. Otherwise it is read into a local tree, and mDeviceData
    // stays as it is. If that read fails, the search below simply finds no area.
    if (const auto cached = mDeviceData.get_child_optional(kBinaryDataAreasKey))
        areas.put_child(kBinaryDataAreasKey, *cached);
    else
        getKflBinaryAreas(areas);
    bool found = false;
    // The area refers into the local tree, which must live as long as it is used.
    const ptree& area = findBinaryArea(found, areas, "EventLog");
    if (!found) return result;
    const auto address = area.get<std::uint32_t>("Address", 0);
    const auto size = area.get<std::uint32_t>("Size", 0);
    // Missing or unreadable numbers have become 0 and are refused here, before size decides how
    // much memory is allocated.
    if (address == 0 || size == 0 || !isValidWatchSize(size)) return result;
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t count = 0;
    if (readRawMemory(address, bytes.data(), size, count) != DEVICE_RESULT_OK) return result;
    try {
        // The parser gets the count of bytes that arrived, not the area's size. A refused parse
        // clears the tree so that no partial event log is returned.
        if (!Logging::PMemEventLogParser::parseArea(result, address, bytes.data(), count, ""))
            result.clear();
    } catch (const std::exception& e) {
        // The watch's bytes can name a start time no calendar has.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadEventLog: Failed to decode the event log (%s)", e.what());
        result.clear();
    }
    return result;
}
