/*
 * Moves exercise logs, custom modes and ephemeris data between a Wren watch and the application.
 * loadLogbook walks the log slices on the watch, while single entries and raw log bytes come from
 * mLogMemory, which initLogbook fills through loadMemory and writeLogData drops; an empty
 * mLogMemory means not loaded. Custom modes are read as bytes, converted to a tree and checked by
 * building the save image from it again, so that the tree is kept only if it restores the same
 * store, and the bytes are kept otherwise. storeExerciseLogs works apart from both, filing
 * exercises that are already parsed in the log library.
 */
#include "legacy/wren/WrenDeviceBase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "core/common/FileReplace.h"
#include "core/common/Json.h"
#include "legacy/device/fat/FatFS.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/SkyCuffTasks.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

// The hardware majors of the family: the letters B, E, F, G, J, K and S.
bool isFamilyHardware(int major) {
    for (int valid : {66, 69, 70, 71, 74, 75, 83})
        if (major == valid) return true;
    return false;
}

// The LogTime of each log the library holds for `serial`, read once per load: the library
// answers each single question by copying the serial's whole list.
std::set<std::string> storedLogTimes(Vellum::LogLibrary& library, const std::string& serial) {
    // A library entry without a LogTime adds nothing here, so it can never mark an exercise as
    // already stored.
    std::set<std::string> times;
    for (const auto& log : library.getDeviceLogs(serial))
        if (const auto time = log.second.get_child_optional(
                boost::property_tree::ptree::path_type("LogTime", '\0')))
            times.insert(time->data());
    return times;
}

// Whole seconds of a duration the watch reported; what is no usable number counts as none.
std::int64_t wholeSeconds(double seconds) {
    // NaN, infinities, negatives and anything from 2^32 up give 0, so the cast below only sees
    // values that fit; the fraction is cut off, so 3725.8 gives 3725.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds >= 4294967296.0) return 0;
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

WrenDeviceBase::WrenDeviceBase() : TarnDevice(nullptr, true) {}

WrenDeviceBase::WrenDeviceBase(std::shared_ptr<Parley::NspHost> host)
    : TarnDevice(std::move(host)) {
    // Set in the body, after TarnDevice's constructor has run, so this value replaces any the base
    // chose. 3932160 is 0x3C0000, which is 0x40000 less than the 0x400000 of getExtFlashSize. The
    // constructor without a host leaves the base's value alone.
    mImageSize = kVolumeLength;
}

WrenDeviceBase::WrenDeviceBase(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : TarnDevice(std::move(host), cache) {
    mImageSize = kVolumeLength;
}

WrenDeviceBase::WrenDeviceBase(const NspExtendedDeviceInfo& info,
                               std::shared_ptr<Parley::NspHost> host)
    : TarnDevice(info, std::move(host)) {
    mImageSize = kVolumeLength;
}

WrenDeviceBase::~WrenDeviceBase() = default;

// The watch is queried only while mValid is not set. A query that succeeds is not enough: the
// hardware major must also belong to the family, so a reachable watch with major 72 is still
// refused.
bool WrenDeviceBase::isValid() {
    if (!mValid && !queryDevice()) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "WrenDevice::isValid: device is not valid and query failed.");
        return false;
    }
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    if (isFamilyHardware(major)) return true;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "WrenDevice::isValid: Hardware version %d.%d.%d is not valid for this software.",
                 major, minor, patch);
    return false;
}

// The split at 71 puts majors 66, 69 and 70 at 16 KiB and 71, 74, 75 and 83 at 64 KiB. The zero
// start value counts as below 71, so a version that was not filled in gives the smaller size.
unsigned WrenDeviceBase::getRamSize() {
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    return major < 71 ? 0x4000 : 0x10000;
}

// Uses the same split as getRamSize, with 256 KiB below major 71 and 512 KiB from it on; a new
// hardware major has to be placed in both.
unsigned WrenDeviceBase::getFlashSize() {
    int major = 0, minor = 0, patch = 0;
    getHardwareVersion(&major, &minor, &patch);
    return major < 71 ? 0x40000 : 0x80000;
}

unsigned WrenDeviceBase::getExtFlashSize() { return 0x400000; }

// Guards the callers' mOptions.get_child("log"): property_tree throws its own exception for a
// missing path, and the handlers in those callers catch only DeviceException. `operation` is only
// used to name the caller in the log line.
bool WrenDeviceBase::hasLogDefinition(const char* operation) {
    if (hasOption("log")) return true;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "WrenDeviceBase::%s: the device has no log definition", operation);
    return false;
}

// Log memory.

bool WrenDeviceBase::initLogbook() {
    // Later calls answer from the copy already held, so exercises recorded on the watch after the
    // first load do not show until mLogMemory is emptied.
    if (!mLogMemory.empty()) return true;
    // A failed load leaves nothing behind, so the next call reads again.
    if (!loadMemory(mLogMemory) || mLogMemory.empty()) {
        // Swapping with an empty vector frees the several megabytes at once, where clear() would
        // keep the capacity. It is also needed for correctness: loadRaw sizes the image before it
        // reads, so a failed read leaves a non-empty buffer that the test above would take for a
        // loaded one.
        std::vector<std::uint8_t>().swap(mLogMemory);
        mLoadedSize = 0;
        return false;
    }
    // Must be taken before the padding below, since readLogData uses it to tell loaded bytes from
    // filler. With a log file of 1500000 bytes it stays 1500000, 500000 bytes go to saveLogMemory,
    // and the last 2250000 bytes of the image become 0xFF. The comparison that follows also keeps
    // the unsigned subtraction from wrapping when the load ends before the PMEM area.
    mLoadedSize = mLogMemory.size();
    if (mLoadedSize > kPmemAddress)
        Vellum::LogbookUtil::saveLogMemory(getSerialNumber(), mLogMemory.data() + kPmemAddress,
                                           mLoadedSize - kPmemAddress, kDumpDirectory, kDumpFiles);
    // The decoder reads a full image: a short log file ends in erased memory.
    if (mLogMemory.size() < kLogImageSize) mLogMemory.resize(kLogImageSize, 0xFF);
    return true;
}

// The same option makes writeLogData refuse, so a watch read through its dump is never written
// raw. Both roads must give an image in which PMEM data starts at index kPmemAddress, because the
// decoder and readLogData count from there.
bool WrenDeviceBase::loadMemory(std::vector<std::uint8_t>& image) {
    return hasOption("legacy.use_dump_read") ? loadDump(image) : loadRaw(image);
}

bool WrenDeviceBase::loadRaw(std::vector<std::uint8_t>& image) {
    // The image covers the addresses from 0, so that an index equals a log address; the first
    // 1000000 bytes are not read and stay zero. The read fills the rest exactly, as 1000000 +
    // 2750000 is kLogImageSize.
    image.resize(kLogImageSize, 0);
    std::uint32_t count = 0;
    const DeviceResult result =
        readRawMemory(kPmemAddress, image.data() + kPmemAddress, kPmemLength, count);
    if (result == DEVICE_RESULT_OK) return true;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "WrenDeviceBase::loadMemory: Failed to read log data: %d", result);
    return false;
}

// The file's own offsets serve as log addresses: its first byte lands at index 0 and its PMEM area
// is expected from 1000000 on. loadExtMemory has to succeed first, since the FAT volume is opened
// on mImage.
bool WrenDeviceBase::loadDump(std::vector<std::uint8_t>& image) {
    if (!loadExtMemory()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::loadMemory: Failed to read device memory");
        return false;
    }
    const std::uint32_t volumeSize = imageVolumeSize();
    Vellum::FatFS volume(mImage.get() + mImageOffset, volumeSize);
    std::unique_ptr<Vellum::FatFS::File> file = volume.open("WRXPMEM.DAT");
    if (!file) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::loadMemory: Failed to read log data file");
        return false;
    }
    // A file never holds more than its volume, whatever its directory entry claims.
    const unsigned long long size = std::min<unsigned long long>(file->size(), volumeSize);
    // Sized for the full request, then cut to the count the read returned, so that a short read
    // leaves no filler that would count as loaded. An empty file skips the read and still returns
    // true with an empty image, which initLogbook then treats as a failed load.
    image.resize(static_cast<std::size_t>(size));
    const unsigned long long read = size ? file->read(image.data(), size) : 0;
    image.resize(static_cast<std::size_t>(read));
    file->close();
    return true;
}

bool WrenDeviceBase::readLogData(std::vector<std::uint8_t>& out) {
    if (!initLogbook()) return false;
    // Nothing of the PMEM area was loaded: there is no log data to give.
    if (mLoadedSize <= kPmemAddress) return false;
    // Ends at mLoadedSize and not at the buffer's end, so the 0xFF padding is never handed out as
    // log data. initLogbook only ever lengthens the buffer after taking that size, so the range
    // stays inside it.
    out.assign(mLogMemory.begin() + kPmemAddress, mLogMemory.begin() + mLoadedSize);
    return true;
}

// Writes from the start of the PMEM area; data shorter than kPmemLength leaves the rest of the
// area as it was on the watch. A size over the limit is refused before anything is sent.
bool WrenDeviceBase::writeLogData(const std::vector<std::uint8_t>& data) {
    if (hasOption("legacy.use_dump_read")) return false;
    if (data.size() > kPmemLength) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::writeLogData: Invalid log data size %lu",
                     static_cast<unsigned long>(data.size()));
        return false;
    }
    const bool written =
        writeRawMemory(kPmemAddress, data.data(), static_cast<std::uint32_t>(data.size())) ==
        DEVICE_RESULT_OK;
    // The watch's log memory has changed (or may have, after a failed write): the next read
    // loads it again.
    std::vector<std::uint8_t>().swap(mLogMemory);
    // Cleared together with the buffer: until the next load there are no loaded bytes for this to
    // describe.
    mLoadedSize = 0;
    return written;
}

// Logbook and exercises.

DeviceResult WrenDeviceBase::loadLogbook(std::string& out, const ltjson::Json& request) {
    if (!hasLogDefinition("loadLogbook")) return DEVICE_RESULT_NOT_VALID_DATA;
    const boost::property_tree::ptree definition = mOptions.get_child("log");
    ltjson::Json::array elements;
    try {
        const int count = getPMemSliceCount();
        if (count < 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDeviceBase::loadLogbook: Error getting PMem slice count");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        if (count > 0) {
            if (!PMemSliceBegin()) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrenDeviceBase::loadLogbook: PMemSliceBegin error");
                return DEVICE_RESULT_NOT_VALID_DATA;
            }
            const auto startAfter =
                static_cast<std::uint32_t>(request["StartAfterId"].uint_value());
            std::vector<std::uint8_t> block;
            do {
                // In a do-while, continue jumps to the condition, so PMemSliceNext still runs and
                // a slice that cannot be opened is passed over without ending the walk.
                if (!PMemDataBegin()) continue;
                // A fresh parser for each slice: mHeaderProcessed and the item count belong to one
                // exercise and must not carry over to the next.
                Logging::PMemExerciseParser parser(definition, "");
                int n;
                // Only up to the exercise's header: the rest of the slice stays on the watch.
                while ((n = PMemDataNext(block)) != -1) {
                    parser.processDataBuffer(block.data(), static_cast<unsigned>(n));
                    // A header may span several blocks, so blocks are fed until the parser reports
                    // it complete. A slice that runs out before that adds no element.
                    if (!parser.mHeaderProcessed) continue;
                    const std::shared_ptr<Vellum::LogContainer> header = parser.getHeaderBlock();
                    if (!header) break;
                    const std::uint32_t id =
                        Vellum::LogbookUtil::timeToId(header->getString("DateTime"));
                    // The comparison is strict: with StartAfterId 1000, an exercise with id 1000
                    // is left out and one with 1001 is listed. If that one lasted 60.7 seconds,
                    // its ModificationTimestamp is 1001 + 60 = 1061. wholeSeconds returns 64 bits,
                    // so the sum cannot wrap at 32.
                    if (id > startAfter)
                        elements.emplace_back(ltjson::Json::object{
                            {"Id", ltjson::Json(static_cast<unsigned long long>(id))},
                            {"ModificationTimestamp",
                             ltjson::Json(static_cast<long long>(
                                 id + wholeSeconds(header->getDouble("Duration"))))},
                            {"Size",
                             ltjson::Json(static_cast<unsigned long long>(parser.mLogItemCount))}});
                    break;
                }
            } while (PMemSliceNext());
        }
    } catch (const DeviceException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::loadLogbook: failed with exception: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    out =
        ltjson::Json(ltjson::Json::object{{"elements", ltjson::Json(std::move(elements))}}).dump();
    return DEVICE_RESULT_OK;
}

// Turns the id into a start time and has findMove look for that time in the cached image, so the
// first call pays for the whole load and later ones do not. DEVICE_RESULT_INVALID_INPUT covers
// both an id that gives no time and a time with no exercise; DEVICE_RESULT_ERROR means the log
// memory could not be loaded.
DeviceResult WrenDeviceBase::loadLogEntryToStreams(unsigned id, std::ostream& out,
                                                   std::ostream* extra) {
    const std::string time = Vellum::LogbookUtil::idToTime(id);
    if (time.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::loadLogEntryToStreams: Empty timestamp");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    if (!hasLogDefinition("loadLogEntryToStreams")) return DEVICE_RESULT_NOT_VALID_DATA;
    try {
        if (!initLogbook()) return DEVICE_RESULT_ERROR;
        const bool found = Logging::PMemToTimelineParser::findMove(
            out, extra, time, mLogMemory.data(), mLogMemory.size(), mOptions.get_child("log"),
            getSerialNumber(), getName(), getHardwareVersionStr(), getSoftwareVersionStr());
        return found ? DEVICE_RESULT_OK : DEVICE_RESULT_INVALID_INPUT;
    } catch (const DeviceException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDeviceBase::loadLogEntryToStreams: failed with exception: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
}

// Two tasks in a fixed order: activation is only attempted once the write has succeeded. A failed
// write answers its mapped task result, while a failed activation always answers
// DEVICE_RESULT_ERROR, with the exact reason only in the log.
DeviceResult WrenDeviceBase::writeAndActivateSgee(const std::uint8_t* data, std::uint32_t length) {
    const std::string name = getClassName();
    Task::NSP::NspTaskWriteSgee write(data, length, this);
    prepareMemoryTask(write);
    const int written = write.runTask();
    if (written != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::updateSgee: writing sgee failed with %s", name.c_str(),
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(written)));
        return taskResultToDeviceResult(written);
    }
    Task::NSP::NspTaskActivateSgee activate(this);
    prepareTask(activate, false);
    const int activated = activate.runTask();
    if (activated != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::updateSgee: activating sgee failed with %s", name.c_str(),
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(activated)));
        return DEVICE_RESULT_ERROR;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s::updateSgee: updating sgee succeeded.",
                 name.c_str());
    return DEVICE_RESULT_OK;
}

void WrenDeviceBase::putWaypointAction(boost::property_tree::ptree& waypoint, std::uint8_t flags,
                                       const std::string& name) {
    constexpr std::uint8_t kFlagNew = 0x01;
    constexpr std::uint8_t kFlagDeleted = 0x02;
    // Deletion is tested first and wins when both bits are set, so flags 0x03 give "delete". With
    // neither bit set the tree is not touched, and an "action" already in it stays.
    if (flags & kFlagDeleted) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Waypoint <%s> marked for deletion",
                     name.c_str());
        waypoint.put("action", "delete");
    } else if (flags & kFlagNew) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "New waypoint <%s>", name.c_str());
        waypoint.put("action", "new");
    } else {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "No action required for waypoint <%s>",
                     name.c_str());
    }
}

void WrenDeviceBase::storeExerciseLogs(boost::property_tree::ptree& logs, const std::string& serial,
                                       std::initializer_list<const char*> droppedHeaderValues) {
    using boost::property_tree::ptree;
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    const ptree identity = getDeviceInfoTree();
    // Two serials are in play: the one in the device's identity decides what the library already
    // holds, while the `serial` argument only goes into file names.
    const std::string librarySerial = identity.get("serial", std::string());
    std::set<std::string> known = storedLogTimes(*library, librarySerial);
    // The serial comes from the watch: it names files only once made safe for that.
    const std::string fileSerial = Vellum::fileNameFromDeviceText(serial);
    int stored = 0;
    for (auto& child : logs) {
        if (child.first != "log") continue;
        ptree& log = child.second;
        const boost::posix_time::ptime start =
            Util::StringToTime(log.get_child("header.DateTime").data());
        // Special values are not_a_date_time and the infinities; none of them could give a LogTime
        // to compare or a file name.
        if (start.is_special())
            throw DeviceException("invalid log start time " +
                                  log.get<std::string>("header.DateTime"));
        ptree& header = log.get_child("header");
        // Erasing by key removes every child of that name and does nothing when there is none. It
        // runs before the duplicate test, so logs that are skipped lose these values in the
        // caller's tree too.
        for (const char* key : droppedHeaderValues) header.erase(key);
        // The start time is written out anew instead of using the header's text, because the
        // duplicate test compares strings: both sides need the one form that also goes into
        // LogTime below.
        const std::string logTime = Util::TimeToString(start, true);
        if (known.count(logTime) != 0) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "LogStore: log already in store, skipping");
            continue;
        }
        std::string timeText = logTime;
        std::replace(timeText.begin(), timeText.end(), ':', '_');
        // The running number keeps names apart within a call. With an empty library serial `known`
        // does not grow, so two logs with the same start time are both stored, ending in "-0.xml"
        // and "-1.xml". Skipped logs do not use up a number.
        const std::string name = "log-" + fileSerial + "-" +
                                 Vellum::fileNameFromDeviceText(timeText) + "-" +
                                 std::to_string(stored) + ".xml";
        const std::string file = library->buildLogFilename(name);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogStore: saving log to %s",
                     file.c_str());
        const Util::FileWriteResult written = Util::replaceFile(
            file,
            [&](std::ostream& out) {
                // The writer throws when the stream fails under it (a full disk): that is a
                // failed write like any other, answered below.
                try {
                    boost::property_tree::write_xml(
                        out, log,
                        boost::property_tree::xml_writer_make_settings<std::string>('\t', 1,
                                                                                    "utf-8"));
                } catch (const boost::property_tree::xml_parser_error&) {
                    out.setstate(std::ios::badbit);
                }
            },
            std::ios::out | std::ios::trunc);
        // Throwing here, before the entry is added, keeps the library from listing a log whose
        // file was not written.
        if (written != Util::FileWriteResult::kOk)
            throw DeviceException("cannot write log file " + file);

        ptree entry;
        entry.put("LogTime", logTime);
        entry.put("SyncedTime",
                  Util::TimeToString(boost::posix_time::second_clock::local_time(), true));
        // Holds the bare name, not the path from buildLogFilename that the file was written to.
        entry.put("Filename", name);
        entry.put_child("device", identity);
        library->addDeviceLog(identity, entry);
        // The library keeps no log of a watch without a serial.
        if (!librarySerial.empty()) known.insert(logTime);
        ++stored;
    }
    // Saved once after the loop, and also when every log was already known.
    library->save();
}

DeviceResult WrenDeviceBase::loadCustomModesTree(boost::property_tree::ptree& tree,
                                                 std::vector<std::uint8_t>* bytes) {
    const std::string name = getClassName();
    std::vector<std::uint8_t> image(Task::NSP::NspTaskReadCustomModes::kLength, 0);
    Task::NSP::NspTaskReadCustomModes read(this);
    prepareMemoryTask(read);
    const int status = read.runTask();
    if (status != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::loadCustomModesTree: Failed to read custom mode binary", name.c_str());
        return taskResultToDeviceResult(status);
    }
    read.getData(image.data(), static_cast<std::uint32_t>(image.size()));
    // Handed out before the conversion, so a caller still gets the bytes of a store that does not
    // convert; after a refused read `bytes` is left untouched.
    if (bytes) *bytes = image;
    Parley::Wren::WrenCustomModeConverter converter(this, "");
    if (!converter.convertDeviceToTree(image.data(), tree)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::loadCustomModesTree: Failed to convert custom mode binary", name.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

namespace {

// A store's bytes as a read of them answers: the zeros past its last other byte are not told.
std::vector<std::uint8_t> withoutTrailingZeros(std::vector<std::uint8_t> bytes) {
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return bytes;
}

}  // namespace

// The read answers zeros past the store's image, so they are not part of it; zeros inside the
// image's outer container (a last record of 0) are.
DeviceResult WrenDeviceBase::readCustomModesImage(std::vector<std::uint8_t>& image) {
    // The buffer starts at full length in zeros and is cut only after a good read. A refused read
    // therefore leaves kLength zeros in `image`, not an empty vector, and callers must look at the
    // result first.
    image.assign(Task::NSP::NspTaskReadCustomModes::kLength, 0);
    Task::NSP::NspTaskReadCustomModes read(this);
    prepareMemoryTask(read);
    const int status = read.runTask();
    if (status != Task::TASK_RESULT_OK) return taskResultToDeviceResult(status);
    read.getData(image.data(), static_cast<std::uint32_t>(image.size()));
    image.resize(storedLength(image));
    return DEVICE_RESULT_OK;
}

std::size_t WrenDeviceBase::storedLength(const std::vector<std::uint8_t>& image) {
    // The container's length is its 4 leading bytes plus the little-endian count in bytes 2 and 3.
    // With 0x0A and 0x00 there it is 14; if the last non-zero byte is at index 11, trimming gives
    // 12 and the maximum restores 14. An image under 4 bytes has no container.
    const std::size_t container =
        image.size() >= 4 ? 4 + (image[2] | static_cast<std::size_t>(image[3]) << 8) : 0;
    std::size_t length = image.size();
    while (length > 0 && image[length - 1] == 0) --length;
    // An all-zero store stays at length 0, although its container would come to 4. A container
    // that claims more than the image holds is ignored.
    if (length > 0 && container <= image.size()) length = std::max(length, container);
    return length;
}

// Only a refused read is an error. A store that cannot be converted, or an empty one, still
// answers DEVICE_RESULT_OK, and the caller sees the difference in what `modes` carries.
DeviceResult WrenDeviceBase::loadKeptCustomModes(boost::property_tree::ptree& modes) {
    std::vector<std::uint8_t> image;
    const DeviceResult read = readCustomModesImage(image);
    if (read != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::loadCustomModesTree: Failed to read custom mode binary",
                     getClassName().c_str());
        return read;
    }
    keptCustomModes(image, modes);
    return DEVICE_RESULT_OK;
}

void WrenDeviceBase::keptCustomModes(const std::vector<std::uint8_t>& image,
                                     boost::property_tree::ptree& modes) {
    // The converter gets a bare pointer with no length, so the trimmed image is padded back to the
    // full store size before it is read.
    std::vector<std::uint8_t> whole(image);
    whole.resize(Task::NSP::NspTaskReadCustomModes::kLength, 0);
    Parley::Wren::WrenCustomModeConverter converter(this, "");
    if (converter.convertDeviceToTree(whole.data(), modes)) {
        // The tree carries what the reader knows. Where it would write the store otherwise, the
        // store as read goes with it: a save of the tree keeps the values the tree reads the
        // same (see customModesImage).
        Parley::Wren::WrenCustomModeConverter writer(this, "");
        // A trial conversion with no base bytes: it shows whether the tree alone reproduces the
        // store. Only when it does not are the bytes as read added beside the modes.
        if (writer.convertTreeToDevice(modes)) {
            std::vector<std::uint8_t> written(writer.getBinary(),
                                              writer.getBinary() + writer.getBinarySize());
            if (withoutTrailingZeros(written) != withoutTrailingZeros(image))
                modes.put(kCustomModesAsRead, KeptBytes::toText(image.data(), image.size()));
        }
        // The deciding test, made on the finished tree. If it fails, the conversion is given up
        // and the store goes on as raw bytes.
        if (writesStoreBack(modes, image)) return;
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "%s::loadSettings: custom modes would not be written back as read",
                     getClassName().c_str());
    }
    // Whatever the conversion put in must go before the raw bytes are added: customModesImage
    // looks for "custom_modes" first and would never reach the kept bytes beside it.
    modes.clear();
    // A store this reader cannot convert is still the user's: its bytes go back as they were.
    if (image.empty()) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "%s::loadSettings: custom mode store empty, nothing kept",
                     getClassName().c_str());
        return;
    }
    modes.put(kCustomModesImage, KeptBytes::toText(image.data(), image.size()));
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "%s::loadSettings: custom modes not readable, kept as %zu bytes",
                 getClassName().c_str(), image.size());
}

// Builds what a save would write, with `image` itself as the base, and compares without trailing
// zeros because the two may differ in length only by those. The build's result is tested first: a
// failed one leaves `written` empty, which would otherwise match an empty store.
bool WrenDeviceBase::writesStoreBack(const boost::property_tree::ptree& modes,
                                     const std::vector<std::uint8_t>& image) {
    std::vector<std::uint8_t> written;
    return customModesImage(modes, written, image) &&
           withoutTrailingZeros(written) == withoutTrailingZeros(image);
}

// A tree with converted modes answers false without reading the watch. The comparison includes the
// length, so `image` must have been cut by the same rule as readCustomModesImage uses. A failed
// read also gives false, which thus means not known to be in place.
bool WrenDeviceBase::keptImageInPlace(const boost::property_tree::ptree& tree,
                                      const std::vector<std::uint8_t>& image) {
    if (tree.get_child_optional("custom_modes")) return false;
    std::vector<std::uint8_t> current;
    return readCustomModesImage(current) == DEVICE_RESULT_OK && current == image;
}

// Tests only for presence: kept bytes that turn out to be unusable still count here, and
// customModesImage is what refuses them.
bool WrenDeviceBase::carriesCustomModes(const boost::property_tree::ptree& tree) {
    return tree.get_child_optional("custom_modes") || tree.get_child_optional(kCustomModesImage);
}

bool WrenDeviceBase::customModesImage(const boost::property_tree::ptree& tree,
                                      std::vector<std::uint8_t>& image,
                                      const std::vector<std::uint8_t>& asRead) {
    image.clear();
    if (tree.get_child_optional("custom_modes")) {
        // Text that gives no bytes leaves no base.
        std::vector<std::uint8_t> base(asRead);
        // The caller's `asRead` takes precedence, and the text in the tree is decoded only when
        // that is empty. This lets writesStoreBack test against the bytes it has in hand, while a
        // save of a stored tree finds its base in the tree.
        if (base.empty())
            KeptBytes::fromText(tree.get<std::string>(kCustomModesAsRead, ""),
                                Task::NSP::NspTaskReadCustomModes::kLength, base);
        Parley::Wren::WrenCustomModeConverter converter(this, "");
        if (!converter.convertTreeToDevice(tree, base)) return false;
        // Copied out because the converter, and the buffer it owns, ends with this block.
        image.assign(converter.getBinary(), converter.getBinary() + converter.getBinarySize());
        return true;
    }
    // A missing key reads as empty text. Bytes that fail to decode and text that decodes to
    // nothing are both refused, so success always comes with at least one byte to write on this
    // path.
    if (!KeptBytes::fromText(tree.get<std::string>(kCustomModesImage, ""),
                             Task::NSP::NspTaskReadCustomModes::kLength, image) ||
        image.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::saveCustomModes: kept custom mode bytes are not usable",
                     getClassName().c_str());
        return false;
    }
    return true;
}
