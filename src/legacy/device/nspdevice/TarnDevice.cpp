/*
 * Holds what the NSP watch drivers share: capability tests on model and version, default answers
 * for the calls drivers override, and small tasks that each exchange one request with the watch.
 * On top of these, three loaders put exercise logs into a property tree: from a cached image of
 * the external memory, from a raw read of the log window, or slice by slice. The image is shared
 * state: setExtFlash or loadExtMemory fills it, and mImageStale tells whether it may be used. The
 * slice calls move a cursor on the watch, so PMemSliceBegin comes first, then PMemDataBegin and
 * PMemDataNext for each slice, then PMemSliceNext.
 */
#include "legacy/device/nspdevice/TarnDevice.h"

#include <boost/date_time/posix_time/time_parsers.hpp>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "legacy/device/fat/FatFS.h"
#include "legacy/device/nsp/NspStatusTask.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/model/base/Utf8Support.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace {

// The comparison is exact and case-sensitive; an empty model name matches none of the lists used
// here.
bool isOneOf(const std::string& model, std::initializer_list<const char*> models) {
    return std::any_of(models.begin(), models.end(),
                       [&](const char* name) { return model == name; });
}

bool isEgretOrPetrel(const std::string& model) { return isOneOf(model, {"Egret", "Petrel"}); }

}  // namespace

TarnDevice::TarnDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery)
    : NspEndDevice(std::move(host), noQuery) {}

TarnDevice::TarnDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : NspEndDevice(std::move(host), cache) {}

TarnDevice::TarnDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : NspEndDevice(info, std::move(host)) {}

TarnDevice::~TarnDevice() = default;

bool TarnDevice::isValid() { return true; }
std::string TarnDevice::getClassName() { return "TarnDevice"; }
std::string TarnDevice::getDeviceFamily() { return "Tarn"; }

// Callers pass addresses relative to the start of RAM; the offset is added here, so it must not be
// added before the call. readFlash does the same with its own offset.
DeviceResult TarnDevice::readRam(std::uint32_t address, std::uint8_t* buffer,
                                 std::uint32_t length) {
    return NspEndDevice::readRam(address + kRamOffset, buffer, length);
}

DeviceResult TarnDevice::readFlash(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length) {
    return NspEndDevice::readFlash(address + kFlashOffset, buffer, length);
}

// Capability tests.

bool TarnDevice::needsWaypointAltitude(const std::string& model, const std::string&) {
    return isEgretOrPetrel(model);
}

// The exact opposite of needsWaypointAltitude: a model needs one or the other, and an unknown or
// empty model name falls on the mapping side.
bool TarnDevice::needsWaypointMapping(const std::string& model, const std::string&) {
    return !isEgretOrPetrel(model);
}

bool TarnDevice::supportsUtf8Encoding(const std::string& model, const std::string& version) {
    return Vellum::supportsUtf8Encoding(model, version);
}

bool TarnDevice::supportsKflCustomModes(const std::string&, const std::string&) { return false; }

// An empty model or version means no support, even for the two models that need no minimum
// version. Versions are compared as numeric keys, not as text, because as text "2.2.9" would sort
// after "2.2.20".
bool TarnDevice::supportAltiGraphRoutePoints(const std::string& model, const std::string& version) {
    if (model.empty() || version.empty()) return false;
    if (isOneOf(model, {"Kestrel", "Petrel"})) return true;
    const std::uint32_t key = Vellum::versionKeyOf(version);
    if (model == "Egret") return key >= NspVersion(1, 6, 0).key();
    return key >= NspVersion(2, 2, 20).key() && isOneOf(model, {"Bunting", "Avocet", "Moa"});
}

// The lowest byte is the first number, the next byte the second, and the upper 16 bits the third:
// 0x00140202 gives "2.2.20". This is the text form the capability tests take as their version.
std::string TarnDevice::eswVersionText() const {
    const std::uint32_t version = getESWVersion();
    return std::to_string(version & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version >> 16);
}

// The forms without arguments ask the static tests about the connected watch, using its model and
// firmware version.
bool TarnDevice::needsWaypointMapping() {
    return needsWaypointMapping(getModel(), eswVersionText());
}

bool TarnDevice::supportsUtf8Encoding() {
    return supportsUtf8Encoding(getModel(), eswVersionText());
}

bool TarnDevice::supportsKflCustomModes() {
    return supportsKflCustomModes(getModel(), eswVersionText());
}

bool TarnDevice::supportAltiGraphRoutePoints() {
    // The option switches the feature on whatever the model and version say; it cannot switch it
    // off.
    if (hasOption("supportAltiGraphRoutePoints")) return true;
    return supportAltiGraphRoutePoints(getModel(), eswVersionText());
}

bool TarnDevice::supportsBinaryArea() const { return false; }

// What the drivers override.

DeviceResult TarnDevice::loadRoutes(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::saveRoutes(const ltjson::Json&, std::string&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}
int TarnDevice::getMaxPoiCount() const { return -1; }
DeviceResult TarnDevice::loadPOIs(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::savePOIs(const ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::loadCustomModes(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::saveCustomModes(const ltjson::Json&, std::string&, std::string&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult TarnDevice::loadApps(ltjson::Json&, bool) { return DEVICE_RESULT_NOT_SUPPORTED; }
// The settings calls answer "not implemented", a different code from the "not supported" of the
// calls above; a caller that tests for one does not catch the other.
DeviceResult TarnDevice::loadSettings(sjson::Object&) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult TarnDevice::saveSettings(const sjson::Object&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
// Both updates return OK without looking at their arguments, so with this default OK does not mean
// that data reached the watch.
DeviceResult TarnDevice::updateSgee(const std::uint8_t*, std::uint32_t) { return DEVICE_RESULT_OK; }
DeviceResult TarnDevice::updateGlonass(const std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_OK;
}
void TarnDevice::validateSettings(const boost::property_tree::ptree&) {}

// PMEM log slices.

int TarnDevice::getPMemSliceCount() {
    // A failed task gives -1, which keeps it apart from a watch with no logs (0). The loaders
    // treat both as nothing to read.
    Task::NSP::PMemCount task(6, "NSP::PMemSliceCount", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

bool TarnDevice::PMemSliceBegin() {
    Task::NSP::PMemStep task(7, "NSP::PMemSliceBegin", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

// False means either that no slice follows or that the task failed; the loops below end in both
// cases.
bool TarnDevice::PMemSliceNext() {
    Task::NSP::PMemStep task(8, "NSP::PMemSliceNext", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

int TarnDevice::getPMemDataCount() {
    Task::NSP::PMemCount task(9, "NSP::PMemDataCount", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

// Starts the data of the slice the cursor stands on, so PMemSliceBegin or PMemSliceNext must have
// succeeded before it.
bool TarnDevice::PMemDataBegin() {
    Task::NSP::PMemStep task(10, "NSP::PMemDataBegin", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

// Returns the number of bytes placed in `out`, or -1 when the task fails, which the loops take as
// the end of the slice.
int TarnDevice::PMemDataNext(std::vector<std::uint8_t>& out) {
    Task::NSP::PMemDataNext task(this);
    prepareTask(task, false);
    if (task.runTask() != Task::TASK_RESULT_OK) return -1;
    // The buffer grows but does not shrink, so one vector can serve many calls. After a block of
    // 500 bytes, a block of 200 leaves the size at 500 with old bytes behind the new ones; use the
    // returned count, not out.size().
    if (out.size() < task.getTotal()) out.resize(task.getTotal(), 0);
    std::size_t copied = 0;
    for (const auto& chunk : task.getChunks()) {
        // Limits each chunk to the room left, so chunks that together exceed the size of the
        // buffer are cut instead of written past its end.
        const std::size_t n = std::min(chunk.size(), out.size() - copied);
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                  out.begin() + static_cast<std::ptrdiff_t>(copied));
        copied += n;
    }
    return static_cast<int>(copied);
}

// Raw log memory.

void TarnDevice::prepareMemoryTask(Task::DeviceTask& task) {
    prepareTask(task, true);
    // The progress callback is passed on only when one is set; the raw transfers and the read of
    // the external memory all get theirs here.
    if (mProgressCB) task.setProgressCB(mProgressCB, mpProgressUser);
}

DeviceResult TarnDevice::readRawMemory(std::uint32_t address, std::uint8_t* buffer,
                                       std::uint32_t length, std::uint32_t& count) {
    Task::NSP::ReadPmemRaw task(address, length, this);
    prepareMemoryTask(task);
    const int result = task.runTask();
    // The count is filled in whatever the result was, and is 0 without a buffer. Check the result
    // before relying on the bytes.
    count = buffer ? task.getData(buffer, length) : 0;
    return taskResultToDeviceResult(result);
}

DeviceResult TarnDevice::writeRawMemory(std::uint32_t address, const std::uint8_t* data,
                                        std::uint32_t length) {
    Task::NSP::WritePmemRaw task(address, data, length, this);
    task.setTimeout(kRawWriteTimeout);
    prepareMemoryTask(task);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TarnDevice::writeRawMemory: failed to write to memory at %d: %d",
                     static_cast<int>(address), result);
    return taskResultToDeviceResult(result);
}

// Ephemeris ages, sync flags and application status.

DeviceResult TarnDevice::ephemerisAge(std::uint8_t subId, const char* name, sirfSgeeAge& age) {
    Task::NSP::EphemerisAge task(subId, name, this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    // Copies the answer byte for byte into the structure, so the task's data must hold at least
    // sizeof(sirfSgeeAge) bytes. When the task fails, `age` keeps its old content.
    std::memcpy(&age, task.getAge().data(), sizeof age);
    return DEVICE_RESULT_OK;
}

DeviceResult TarnDevice::getSgeeAge(sirfSgeeAge& age) {
    return ephemerisAge(21, "NspTaskAppGetSgeeAge", age);
}

DeviceResult TarnDevice::getGlonassAge(sirfSgeeAge& age) {
    // Without the option the watch is not asked at all.
    if (!hasOption("glonass.download")) return DEVICE_RESULT_NOT_IMPLEMENTED;
    return ephemerisAge(41, "NspTaskAppGetGlonassAge", age);
}

DeviceResult TarnDevice::markLogsSynced() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Marking device logs synced..");
    Task::NSP::WatchCommand task(27, "NspTaskMarkLogsSynced", this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TarnDevice::markLogsSynced %s",
                 Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
    // Older watches lack the command: there is nothing to mark. Any other failure means the
    // logs are not marked, and the caller must hear it.
    if (result == Task::TASK_RESULT_NOT_SUPPORTED) return DEVICE_RESULT_OK;
    return taskResultToDeviceResult(result);
}

// Reads the flags, changes bit 0 and writes the whole word back, because the write replaces all 32
// bits. If the read fails nothing is written, as the other flags would be lost.
DeviceResult TarnDevice::setMSyncFlag(bool set) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s M sync runtime flag",
                 set ? "Setting" : "Clearing");
    Task::NSP::ReadRunTimeFlag read(this);
    prepareTask(read, false);
    int result = read.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Reading runtime flag failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    const std::uint32_t flags = set ? (read.getFlags() | 1u) : (read.getFlags() & ~1u);
    std::vector<std::uint8_t> payload(4);
    // The word is sent with its lowest byte first: flags 0x0104 with the bit set become 0x0105 and
    // go out as 05 01 00 00.
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(flags >> (8 * i));
    Task::NSP::WatchCommand write(26, "NspTaskWriteRunTimeFlag", this, 0, payload);
    prepareTask(write, false);
    result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Writing runtime flag failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult TarnDevice::appStatus(bool& flag, unsigned& value) {
    Task::NSP::AppStatus task(Parley::NSP_MSG_ID_APP_CUSTOM, 38, this);
    prepareTask(task, false);
    const int result = task.runTask();
    // The outputs are set only on success; otherwise the caller's values stay as they were.
    if (result == Task::TASK_RESULT_OK) {
        value = task.getValue();
        flag = task.getFlag();
    }
    return taskResultToDeviceResult(result);
}

// Exercise logs: the image cache.

bool TarnDevice::prepareImage() {
    if (mImageSize == 0) return false;
    // Added in 64 bits, since the sum of two 32-bit values could wrap round and pass the size
    // limit below.
    const std::uint64_t volumeEnd = std::uint64_t{mImageOffset} + mImageSize;
    const std::uint64_t size = std::max<std::uint64_t>(getExtFlashSize(), volumeEnd);
    if (size > mMaxImageSize) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TarnDevice: an image of %llu bytes exceeds the limit of %u bytes",
                     static_cast<unsigned long long>(size), static_cast<unsigned>(mMaxImageSize));
        return false;
    }
    if (!mImage || mImageBytes < size) {
        // The old buffer is released before the new one is allocated, so the two are not held at
        // the same time.
        mImage.reset();
        mImage = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        mImageBytes = static_cast<std::uint32_t>(size);
    }
    // 0xFF is also the filler of the loaders' log windows. A reused buffer is wiped too, so
    // nothing of an earlier image remains.
    std::fill(mImage.get(), mImage.get() + mImageBytes, 0xFF);
    return true;
}

std::uint32_t TarnDevice::imageVolumeSize() const {
    // This test also protects the unsigned subtraction below. With offset 0x1000, size 0x4000 and
    // a buffer of 0x3000 bytes, the volume is cut to 0x2000.
    if (!mImage || mImageBytes <= mImageOffset) return 0;
    return std::min(mImageSize, mImageBytes - mImageOffset);
}

DeviceResult TarnDevice::setExtFlash(const std::uint8_t* data, std::uint32_t length) {
    if (!prepareImage()) {
        // Nothing could hold the bytes: saying so keeps a caller from trusting an empty cache.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TarnDevice::setExtFlash: the device has no external-memory image");
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    // `data` holds the volume alone, without the part before its offset. Longer data is cut to the
    // volume, shorter data leaves 0xFF behind it, and null data copies nothing.
    const std::uint32_t n = data ? std::min(imageVolumeSize(), length) : 0;
    if (n) std::memcpy(mImage.get() + mImageOffset, data, n);
    // From here on the dump loaders parse this image and do not ask the watch.
    mImageStale = false;
    return DEVICE_RESULT_OK;
}

bool TarnDevice::loadExtMemory() {
    // An image that is present and not stale is used as it is, whether it came from the watch or
    // from setExtFlash.
    if (!mImageStale && mImage) return true;
    if (!prepareImage()) return false;
    // With the option the volume is read from its own offset, otherwise from address 0.
    const std::uint32_t address = hasOption("firmware.upload") ? mImageOffset : 0;
    const std::uint32_t size = imageVolumeSize();
    Task::NSP::ReadExtFlash task(address, size, this);
    prepareMemoryTask(task);
    if (task.runTask() != Task::TASK_RESULT_OK) return false;
    // The volume goes to its place in the image whatever address it was read from.
    task.getData(mImage.get() + mImageOffset, size);
    // Cleared only after a successful read; a failed one returns earlier and does not mark the
    // wiped buffer as current.
    mImageStale = false;
    return true;
}

// Exercise logs: the three loaders and the new-logs test.

void TarnDevice::loadExerciseLogsDump(boost::property_tree::ptree& out) {
    // get_child throws when the options have no "log" node, so each loader, and hasNewLogs too,
    // needs that node to be set beforehand.
    const boost::property_tree::ptree options = mOptions.get_child("log");
    // The order matters: with a current image the watch is not asked for new logs and the image is
    // always parsed. Returning here leaves `out` unchanged, which is not an error.
    if (mImageStale && !hasNewLogs()) return;
    if (!loadExtMemory()) throw DeviceException("failed to read device memory");
    // The parser addresses the file as the whole log window: a shorter file is read into a
    // window that holds 0xFF beyond it, like the fast path's.
    std::vector<std::uint8_t> memory(kLogWindowEnd, 0xFF);
    {
        Vellum::FatFS volume(mImage.get() + mImageOffset, imageVolumeSize());
        std::unique_ptr<Vellum::FatFS::File> file = volume.open("WRXPMEM.DAT");
        if (!file) throw DeviceException("failed to read log data");
        // A file longer than the window is read only up to its end, so the read cannot run past
        // `memory`.
        const unsigned long long wanted = std::min<unsigned long long>(file->size(), kLogWindowEnd);
        const unsigned long long read = file->read(memory.data(), wanted);
        file->close();
        // A short read is an error, because the parser would otherwise take the 0xFF filler for
        // log data.
        if (read != wanted) throw DeviceException("failed to read log data");
    }
    Logging::PMemExerciseParser::parseDump(out, memory.data(), kLogAddress, kLogWindowEnd,
                                           kLogLength, options);
}

void TarnDevice::loadExerciseLogsDumpFast(boost::property_tree::ptree& out) {
    const boost::property_tree::ptree options = mOptions.get_child("log");
    // With a current image the logs come from there and nothing is transferred.
    if (!mImageStale && mImage) {
        loadExerciseLogsDump(out);
        return;
    }
    if (!hasNewLogs()) return;
    // Buffer offsets equal watch addresses.
    std::vector<std::uint8_t> memory(kLogWindowEnd, 0xFF);
    std::uint32_t count = 0;
    // Only the log part of the window is read, placed at its own address so that the parser finds
    // it where the file-based loader would have it. `count`, the bytes that really arrived, goes
    // to the parser as the length.
    if (readRawMemory(kLogAddress, memory.data() + kLogAddress, kLogLength, count) !=
        DEVICE_RESULT_OK)
        throw DeviceException("failed to read log data");
    Logging::PMemExerciseParser::parseDump(out, memory.data(), kLogAddress, kLogWindowEnd, count,
                                           options);
}

// Compares the start time in each slice's header with the times the library holds for this serial.
// It moves the cursor on the watch, so do not call it in the middle of another slice walk.
bool TarnDevice::hasNewLogs() {
    const boost::property_tree::ptree options = mOptions.get_child("log");
    const int count = getPMemSliceCount();
    if (count <= 0 || !PMemSliceBegin()) return false;
    bool found = false;
    std::vector<std::uint8_t> block;
    // Read once: asking the library per slice costs its whole list each time.
    const std::set<std::string> stored = Vellum::LogLibrary::appInstance()->getDeviceLogTimes(
        getDeviceInfoTree().get("serial", std::string()));
    // Every slice is walked to the end, one block read from each after the first new log.
    do {
        // In a do-while loop `continue` goes to the condition, so a slice whose data cannot be
        // started is passed over and PMemSliceNext still runs.
        if (!PMemDataBegin()) continue;
        Logging::PMemExerciseParser parser(options, "");
        if (found) {
            PMemDataNext(block);
            continue;
        }
        int n;
        while ((n = PMemDataNext(block)) != -1) {
            parser.processDataBuffer(block.data(), static_cast<unsigned>(n));
            // The header may take several blocks; reading goes on until the parser has it
            // complete. A slice that ends before that does not count as new.
            if (!parser.mHeaderProcessed) continue;
            const std::shared_ptr<Vellum::LogContainer> header = parser.getHeaderBlock();
            if (!header) break;
            const boost::posix_time::ptime start =
                boost::date_time::parse_delimited_time<boost::posix_time::ptime>(
                    header->getString("DateTime"), 'T');
            // The lookup is an exact text match, so the header's time is parsed and written out
            // again with TimeToString instead of being compared as it came.
            if (stored.count(Util::TimeToString(start, true)) == 0) found = true;
            break;
        }
    } while (PMemSliceNext());
    return found;
}

// Walks the slices twice: once to add up the sample counts from the headers, once to parse each
// log in full. It reads from the watch and neither uses nor fills the image.
void TarnDevice::loadExerciseLogsIterator(boost::property_tree::ptree& out) {
    const boost::property_tree::ptree options = mOptions.get_child("log");
    const int count = getPMemSliceCount();
    if (count <= 0 || !PMemSliceBegin()) return;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "WrenDevice: number of exercise logs: %d",
                 count);
    std::vector<std::uint8_t> block;
    int n;
    // First pass: the samples of all logs, for the progress.
    std::uint64_t total = 0;
    do {
        if (!PMemDataBegin()) continue;
        Logging::PMemExerciseParser parser(options, "");
        while ((n = PMemDataNext(block)) != -1) {
            parser.processDataBuffer(block.data(), static_cast<unsigned>(n));
            if (parser.mHeaderProcessed) {
                total += parser.mLogItemCount;
                // The header already holds the count, so the rest of the slice is not transferred
                // in this pass.
                break;
            }
        }
    } while (PMemSliceNext());
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice: number of total samples is %d",
                 static_cast<int>(std::min<std::uint64_t>(total, 0x7FFFFFFF)));
    // The first pass left the cursor on the last slice; this puts it back on the first.
    PMemSliceBegin();
    std::uint64_t k = 0;
    do {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Device: ------------ New log.");
        if (!PMemDataBegin()) continue;
        // A new parser for each slice keeps the state of one log out of the next.
        Logging::PMemExerciseParser parser(options, "");
        while ((n = PMemDataNext(block)) != -1) {
            parser.processDataBuffer(block.data(), static_cast<unsigned>(n));
            // The header's count is the watch's word and may fall short of the blocks; no
            // samples at all give 0.
            setProgress(total ? static_cast<float>(k) / static_cast<float>(total) : 0.0f);
            ++k;
        }
        // Must come after the last block and before getLog(), so that the log is taken only once
        // it is finished.
        parser.finalize();
        const auto* log = dynamic_cast<const Vellum::LogContainerPtreeImpl*>(parser.getLog().get());
        // add_child copies the tree, so the result outlives the parser, and it appends another
        // "log" node where put_child would replace the one before. A log of another container type
        // is left out.
        if (log && log->mpTree) out.add_child("log", *log->mpTree);
    } while (PMemSliceNext());
}
