/*
 * Drives one watch over an NSP host: identity and flash size, clock setting, forwarding of the
 * watch's own requests, and reading and writing its binary data areas. Area work starts from a
 * table the watch supplies, fetched and decoded by getBinaryAreas(); findBinaryArea() picks an
 * entry, and its Address and Size, parsed by areaNumber(), steer the raw memory calls. Parts of a
 * known area are read in order, since bytes already read say what to read next. start() reads the
 * serial and then begins listening for requests; the destructor stops that.
 */
#include "legacy/moa/MoaDevice.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "kbem/KflParser.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/TrainingProgramAreaConverter.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/NspTaskReadDevSerialNumber.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

// The external flash starts with this much before the log volume.
constexpr std::uint32_t kImageStart = 262144;
constexpr unsigned kSmallExtFlash = 4194304;
constexpr unsigned kLargeExtFlash = 8388608;

const char* const kBootLoaderName = "BSL";

}  // namespace

// The keys below are built from one another, and statics of one source file are initialized in the
// order of their definitions. A key must therefore stay below those it is built from, or it would
// use a string not yet constructed.
const std::string MoaDevice::kDeviceSettingsKey = "kfl.DeviceSettings";
const std::string MoaDevice::kCustomizationsKey = kDeviceSettingsKey + ".Customizations";
const std::string MoaDevice::kSettingsStatusKey = kDeviceSettingsKey + ".Status";
const std::string MoaDevice::kIsRvkSyncedKey = kSettingsStatusKey + ".IsRvkSynced";
const std::string MoaDevice::kRvkSyncTimestampKey = kSettingsStatusKey + ".Timestamp";
const std::string MoaDevice::kPoisRvkSyncedKey =
    "kfl.Navigation.PointsOfInterest.Status.IsRvkSynced";
const std::string MoaDevice::kPoisSyncStatusKey = "kfl.Navigation.PointsOfInterest.Status";
const std::string MoaDevice::kPoisSyncTimestampKey =
    "kfl.Navigation.PointsOfInterest.Status.Timestamp";
const std::string MoaDevice::kLogBookKey = "kfl.DeviceLogBook";
const std::string MoaDevice::kLogBookSummaryKey = kLogBookKey + ".Summary";
const std::string MoaDevice::kLogBookEntriesKey = kLogBookSummaryKey + ".Entries";
const std::string MoaDevice::kLogCountKey = kLogBookSummaryKey + ".Count";
const std::string MoaDevice::kUnSyncedLogCountKey = kLogBookSummaryKey + ".UnsyncedRvkLogCount";
const std::string MoaDevice::kLogBookEntriesEntryKey = kLogBookEntriesKey + ".Entry";
const std::string MoaDevice::kLogBookEntriesEntryTimeKey = kLogBookEntriesEntryKey + ".Time";
const std::string MoaDevice::kLogBookEntriesEntryIsRvkSyncedKey =
    kLogBookEntriesEntryKey + ".IsRvkSynced";
const std::string MoaDevice::kWayPointsKey = "kfl.WayPoints";
const std::string MoaDevice::kBinaryDataAreasKey = "kfl.BinaryDataAreas";

// Progress.

void MoaDevice::ProgressHandler::beginStep(std::uint32_t weight) {
    // The first step of an operation has nothing finished to report.
    if (stepWeight != 0 && callback && total != 0)
        callback(context, nullptr,
                 std::min(1.0f,
                          static_cast<float>(weightDone + stepWeight) / static_cast<float>(total)));
    // The step that just ended is added before the new weight replaces it. With a total of 100 and
    // steps of 30 and 70, the first call reports nothing, the second reports 0.3 and leaves
    // weightDone at 30 and stepWeight at 70.
    weightDone += stepWeight;
    stepWeight = weight;
}

// With no callback and a total of 0, both beginStep() and progressCB() stay silent until
// setupProgress() is called again.
void MoaDevice::ProgressHandler::clear() {
    callback = nullptr;
    context = nullptr;
    total = 0;
    stepWeight = 0;
    weightDone = 0;
}

// Turns one task's own fraction into a fraction of the whole operation. With 30 of 100 done and a
// step of 70 running, a fraction of 0.5 gives (30 + 35) / 100 = 0.65. The result is capped at 1,
// so weights that add up to more than the total do no harm to the receiver.
void MoaDevice::ProgressHandler::progressCB(void* handler, Task::DeviceTask* task, float fraction) {
    auto* self = static_cast<ProgressHandler*>(handler);
    if (!self || !self->callback || self->total == 0) return;
    const float done =
        static_cast<float>(self->weightDone) + static_cast<float>(self->stepWeight) * fraction;
    self->callback(self->context, task, std::min(1.0f, done / static_cast<float>(self->total)));
}

// Prepares the handler for an operation whose step weights should add up to total. A callback set
// by the user wins; without one, reports go to EndDevice::progressCB with this device as context.
// A total of 0 mutes the reports.
void MoaDevice::setupProgress(std::uint32_t total) {
    if (mProgressCB) {
        mProgressHandler.callback = mProgressCB;
        mProgressHandler.context = mpProgressUser;
    } else {
        mProgressHandler.callback = &EndDevice::progressCB;
        mProgressHandler.context = this;
    }
    mProgressHandler.total = total;
    mProgressHandler.stepWeight = 0;
    mProgressHandler.weightDone = 0;
}

// Creation.

std::unique_ptr<EndDevice> MoaDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache) {
    // The cast also yields null for a null host, so that case ends in the same error and a null
    // device.
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<MoaDevice>(nsp, cache);
}

std::unique_ptr<EndDevice> MoaDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<MoaDevice>(nsp);
}

MoaDevice::MoaDevice(std::shared_ptr<Parley::NspHost> host) : TarnDevice(std::move(host)) {
    setImageSizeFromFlash();
}

MoaDevice::MoaDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : TarnDevice(std::move(host), cache) {
    setImageSizeFromFlash();
}

MoaDevice::MoaDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : TarnDevice(info, std::move(host)) {}

MoaDevice::~MoaDevice() {
    // No request of the watch may reach a driver that is going away.
    mRequestHandler.stopListening();
}

// The small flash leaves 4194304 - 262144 = 3932160 bytes, the large one 8388608 - 262144 =
// 8126464. When called from a constructor, getExtFlashSize() resolves to this class's version,
// even if a derived class overrides it.
void MoaDevice::setImageSizeFromFlash() { mImageSize = getExtFlashSize() - kImageStart; }

// Identity, validity, sizes.

void MoaDevice::start() {
    // The serial is read first, so that mRealSerial is filled before the device info goes to the
    // log library.
    queryRealSerial();
    Vellum::LogLibrary::appInstance()->updateDevice(getDeviceInfoTree());
    // A watch in its boot loader has no KFL to ask about.
    if (getName() != kBootLoaderName) mRequestHandler.startListening(this);
}

// Asks the watch for its serial and keeps it without a leading '#', so "#123" becomes "123". A
// failed read is logged at INFO and leaves mRealSerial as it was; start() carries on regardless.
void MoaDevice::queryRealSerial() {
    if (getName() == kBootLoaderName) return;
    Task::NSP::NspTaskReadDevSerialNumber task(this);
    prepareTask(task, false);
    if (task.runTask() != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "MoaDevice: could not read dev serial");
        return;
    }
    mRealSerial = task.getSerial();
    if (!mRealSerial.empty() && mRealSerial[0] == '#') mRealSerial.erase(0, 1);
}

std::string MoaDevice::getRealSerial() const { return mRealSerial; }

// Prefers the serial read by queryRealSerial(). Until there is one, the serial from
// getSerialNumber() stands in, with its leading '#' removed in the same way.
std::string MoaDevice::getVisibleSerial() {
    if (!mRealSerial.empty()) return mRealSerial;
    std::string serial = getSerialNumber();
    if (!serial.empty() && serial[0] == '#') serial.erase(0, 1);
    return serial;
}

// The optional holds a value even before a serial has been read; it is then an empty string, so a
// caller has to test for emptiness too.
std::optional<std::string> MoaDevice::getRealSerialForInfo() { return mRealSerial; }

// More than a check: if the base class does not find the device valid, the watch is queried, and
// success there counts as valid.
bool MoaDevice::isValid() {
    if (NspEndDevice::isValid()) return true;
    if (queryDevice()) return true;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "MoaDevice::isValid: device is not valid and query failed.");
    return false;
}

std::string MoaDevice::getClassName() { return kClassName; }

unsigned MoaDevice::getRamSize() { return 65536; }
unsigned MoaDevice::getFlashSize() { return 524288; }

unsigned MoaDevice::getExtFlashSize() {
    int major = 0;
    // The mask drops the lowest bit, so an even major version and the odd one after it are treated
    // alike: 65 becomes 64 and means the small flash, 66 and 67 both become 66 and mean the large
    // one. If the hardware version cannot be read, the large size is assumed.
    if (getHardwareVersion(&major, nullptr, nullptr) && (major & 0xFE) < 66) return kSmallExtFlash;
    return kLargeExtFlash;
}

bool MoaDevice::binKflChunkMustFitIntoOneNspPacket() { return true; }
bool MoaDevice::supportsBinaryArea() const { return true; }

// Date and time.

DeviceResult MoaDevice::setDateAndTime(const boost::posix_time::ptime& local,
                                       const boost::posix_time::ptime& utc) {
    static const std::string timeKey = "kfl.DeviceSettings.Time.TimeISO8601";
    // The whole dotted path serves as a single tag name, the same in the opening and the closing
    // tag. The value combines local and UTC time.
    const std::string kfl =
        "<" + timeKey + ">" + Util::ISO8601ExtendedLocalTime(local, utc) + "</" + timeKey + ">";
    std::string status;
    if (setKflData(kfl, status) == DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "MoaDevice::setDateAndTime succeeded");
        return DEVICE_RESULT_OK;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "MoaDevice::setDateAndTime failed to write path descriptor, calling "
                 "NspEndDevice::setDateAndTime to set datetime through dedicated Nsp tasks.");
    // The fallback passes on the local date and time; utc plays no part in it.
    return NspEndDevice::setDateAndTime(local.date(), local.time_of_day());
}

// The watch's own requests.

void MoaDevice::setRequestCallback(RequestCallback callback, void* context) {
    mRequestCallback = callback;
    mRequestContext = context;
    mRequestHandler.mCallback = callback ? &MoaDevice::nspRequestCB : nullptr;
    mRequestHandler.mCallbackContext = callback ? this : nullptr;
}

// Static bridge from the request handler to the user's callback: the context pointer is the
// device, from which the user's own context is taken. Returns false when there is no device or no
// callback, and otherwise whatever the callback returns.
bool MoaDevice::nspRequestCB(void* device, bool isSet, const std::string& request,
                             std::string& response) {
    auto* self = static_cast<MoaDevice*>(device);
    if (!self || !self->mRequestCallback) return false;
    return self->mRequestCallback(self->mRequestContext, isSet, request, response);
}

// The context argument is ignored; the request takes the same path as one from the request
// handler, with this object as the device.
bool MoaDevice::handleNspRequest(void*, bool isSet, const std::string& request,
                                 std::string& response) {
    return nspRequestCB(this, isSet, request, response);
}

// Binary data areas.

namespace {

using boost::property_tree::ptree;

// The area kinds whose header says which parts carry data.
const char* const kWaypointsArea = "Waypoints";
// These names are compared exactly with the name passed to readBinaryArea(), which must also match
// the Name of an entry in the watch's table.
const char* const kRoutesArea = "Routes";
const char* const kCustomModesArea = "CustomModes";
const char* const kAppsArea = "Apps";
const char* const kTrainingProgramArea = "TrainingProgram";

}  // namespace

// Parses a decimal number that fits 32 bits. Missing, empty or longer than ten characters,
// containing anything but digits, or above 4294967295: each gives 0, so a caller cannot tell such
// text from a real zero. "4096" gives 4096, while "-1", "0x10" and "4294967296" give 0.
std::uint64_t MoaDevice::areaNumber(const ptree& entry, const char* key) {
    const auto text = entry.get_optional<std::string>(key);
    if (!text || text->empty() || text->size() > 10) return 0;
    std::uint64_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return 0;
        // Ten digits at most reach this loop, so the 64-bit value cannot overflow before the range
        // check below.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > 0xFFFFFFFFull ? 0 : value;
}

// Keeps a size from the watch from causing an allocation or a read larger than its external flash,
// 4194304 or 8388608 bytes. Zero passes, so a caller that needs a non-empty area has to test for
// that itself.
bool MoaDevice::isValidWatchSize(std::uint64_t size) {
    const unsigned limit = getExtFlashSize();
    if (size <= limit) return true;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MoaDevice: size %llu reported by the watch exceeds its memory (%u)",
                 static_cast<unsigned long long>(size), limit);
    return false;
}

DeviceResult MoaDevice::getBinaryAreas(ptree& tree) {
    // The descriptor must be loaded first, because getKflBinaryAreas() decodes the watch's answer
    // with it.
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    return getKflBinaryAreas(tree);
}

// Reads the area table from the watch, decodes it and puts it into tree under kBinaryDataAreasKey,
// replacing a table already there. On a failed read or decode, tree is left as it was.
DeviceResult MoaDevice::getKflBinaryAreas(ptree& tree) {
    Task::NSP::GetBinaryAreas task(this);
    prepareTask(task, false);
    task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::getKflBinaryAreas: Failed to read binary areas");
        return taskResultToDeviceResult(result);
    }
    ptree decoded;
    try {
        BKFL::KflParser parser(getDescriptors());
        // The registry lock is held until the end of the try block and so covers the decoding.
        const auto lock = lockRegistry();
        decoded = parser.decode(task.getData(), task.getDataSize());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::getKflBinaryAreas: Failed to decode");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // The watch lists its areas directly under the root.
    if (const auto areas = decoded.get_child_optional("kfl"))
        tree.put_child(kBinaryDataAreasKey, *areas);
    return DEVICE_RESULT_OK;
}

// Returns a reference into tree, so changes made through it land in the caller's table. When
// nothing is found the reference is to tree itself; found must be checked before writing, or the
// values would end up at the root.
ptree& MoaDevice::findBinaryArea(bool& found, ptree& tree, const std::string& name) {
    found = false;
    const auto areas = tree.get_child_optional(kBinaryDataAreasKey);
    if (!areas) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "findBinaryArea: No BinaryDataAreas found.");
        return tree;
    }
    for (auto& child : *areas) {
        const auto areaName = child.second.get_child_optional("Name");
        // An entry without a Name ends the search, even if a later one would match.
        if (!areaName) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "findBinaryArea: failed.");
            return tree;
        }
        if (areaName->data() == name) {
            found = true;
            return child.second;
        }
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "findBinaryArea: no such area found (%s).",
                 name.c_str());
    return tree;
}

// Read-only counterpart of findBinaryArea(): it returns a copy of the entry, which stays valid
// when the tree changes, and an empty tree when there is no match.
ptree MoaDevice::getBinaryArea(const ptree& tree, const std::string& name) {
    const auto areas = tree.get_child_optional(kBinaryDataAreasKey);
    if (!areas) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "getBinaryArea: No BinaryDataAreas found.");
        return {};
    }
    for (const auto& child : *areas) {
        const auto areaName = child.second.get_child_optional("Name");
        if (!areaName) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "getBinaryArea: failed.");
            return {};
        }
        if (areaName->data() == name) return child.second;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "getBinaryArea: no such area found (%s).",
                 name.c_str());
    return {};
}

// Looks in the table kept in mDeviceData and asks the watch only when the area is not there, so an
// entry already kept is returned without a refresh. The reference points into mDeviceData and does
// not survive a later replacement of the table.
ptree& MoaDevice::getBinaryAreaInfo(const std::string& name, bool& found) {
    ptree& entry = findBinaryArea(found, mDeviceData, name);
    if (found) return entry;
    if (getBinaryAreas(mDeviceData) != DEVICE_RESULT_OK) {
        found = false;
        return mDeviceData;
    }
    return findBinaryArea(found, mDeviceData, name);
}

// Reads length bytes at address + offset and places them at the same offset in out, so out mirrors
// the area. The bytes go through a temporary buffer, which leaves out unchanged if the read fails.
DeviceResult MoaDevice::readBinaryBlock(unsigned int address, unsigned int offset,
                                        unsigned long length, std::vector<unsigned char>& out) {
    if (!isValidWatchSize(length)) return DEVICE_RESULT_NOT_VALID_DATA;
    std::vector<unsigned char> bytes(length);
    std::uint32_t count = 0;
    const DeviceResult result =
        readRawMemory(address + offset, bytes.data(), static_cast<std::uint32_t>(length), count);
    if (result != DEVICE_RESULT_OK) return result;
    const std::size_t end = std::size_t{offset} + count;
    // Grows out when needed but does not shrink it. With an offset of 100 and 50 bytes delivered,
    // out has at least 150 bytes; bytes not delivered keep their former value, or 0xFF where out
    // has just grown.
    if (out.size() < end) out.resize(end, 0xFF);
    std::copy(bytes.begin(), bytes.begin() + count, out.begin() + offset);
    return result;
}

// Reads an area by name, fetching a fresh table into a copy so that mDeviceData stays unchanged.
// For the known kinds only the parts in use are read, and out has the size of the whole area with
// 0xFF wherever nothing was read. After a failure out may hold the parts read so far.
DeviceResult MoaDevice::readBinaryArea(std::string name, std::vector<unsigned char>& out) {
    ptree tree = mDeviceData;
    const DeviceResult fetched = getBinaryAreas(tree);
    if (fetched != DEVICE_RESULT_OK) return fetched;
    bool found = false;
    const ptree& entry = findBinaryArea(found, tree, name);
    if (!found) return DEVICE_RESULT_NOT_VALID_DATA;
    const std::uint64_t address = areaNumber(entry, "Address");
    const std::uint64_t size = areaNumber(entry, "Size");
    if (address == 0 || size == 0 || !isValidWatchSize(size)) return DEVICE_RESULT_NOT_VALID_DATA;
    const auto areaAddress = static_cast<unsigned int>(address);

    // Sized up front because the converters below look up counts and positions in out itself.
    out.assign(size, 0xFF);
    // A part of no length is refused unless `emptyIsDone`; either way nothing more is read.
    bool done = false;
    const auto readPart = [&](unsigned int offset, std::uint64_t length,
                              bool emptyIsDone) -> DeviceResult {
        // done tells the caller to return at once with this result, be it an error or an accepted
        // empty part; the result alone could not tell an accepted empty part from a successful
        // read.
        if (length == 0) {
            done = true;
            return emptyIsDone ? DEVICE_RESULT_OK : DEVICE_RESULT_NOT_VALID_DATA;
        }
        // In 64 bits: a length from the watch may be anything up to 2^32 times a record.
        if (length > size || offset > size - length) {
            done = true;
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        const DeviceResult result = readBinaryBlock(areaAddress, offset, length, out);
        if (result != DEVICE_RESULT_OK) done = true;
        return result;
    };

    unsigned int offset = 0;
    unsigned long length = 0;
    DeviceResult result = DEVICE_RESULT_OK;
    if (name == kWaypointsArea) {
        Vellum::WaypointsAreaConverter::getHeaderPosition(offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        // The count comes from the header just read into out. With no waypoints the header is the
        // whole result.
        const std::uint64_t count = Vellum::WaypointsAreaConverter::getWaypointCount(out);
        if (count == 0) return DEVICE_RESULT_OK;
        Vellum::WaypointsAreaConverter::getWaypointPosition(out, offset, length);
        // count is 64 bits wide, so the product is not cut to 32 bits before readPart() checks it
        // against the area.
        return readPart(offset, count * length, false);
    }
    if (name == kRoutesArea) {
        using Vellum::RoutesAreaConverter;
        RoutesAreaConverter::getHeaderPosition(offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        // The parts of a routes area depend on one another: the header is read before the route
        // count is taken, the route items before the point count, and the extra store before the
        // waypoint count. Moving a count ahead of its read could pick up the 0xFF filling instead.
        const std::uint64_t routes = RoutesAreaConverter::getRouteCount(out);
        if (routes == 0) return DEVICE_RESULT_OK;
        RoutesAreaConverter::getRouteItemPosition(offset, length);
        result = readPart(offset, routes * length, false);
        if (done) return result;
        const std::uint64_t points = RoutesAreaConverter::getRoutePointCount(out);
        // Without points this part is skipped, since readPart() would refuse a length of 0; the
        // extra store is still looked at.
        if (points != 0) {
            RoutesAreaConverter::getRoutePointsPosition(offset, length);
            result = readPart(offset, points * length, false);
            if (done) return result;
        }
        if (RoutesAreaConverter::hasExtraStore(out)) {
            RoutesAreaConverter::getExtraStorePosition(offset, length);
            // The extra store is read with one record per route, hence the route count again.
            result = readPart(offset, routes * length, false);
            if (done) return result;
            const std::uint64_t waypoints = RoutesAreaConverter::getWaypointCount(out);
            if (waypoints != 0) {
                RoutesAreaConverter::getWaypointIndexTablePosition(offset, length);
                result = readPart(offset, waypoints * length, false);
            }
        }
        return result;
    }
    if (name == kCustomModesArea) {
        Vellum::CustomModesAreaConverter::getHeaderPosition(offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        // Position and length of the data come from the header now in out. Empty data is an error
        // for this kind, unlike for Apps and TrainingProgram.
        Vellum::CustomModesAreaConverter::getDataPosition(out, offset, length);
        return readPart(offset, length, false);
    }
    if (name == kAppsArea) {
        using Vellum::AppsAreaConverter;
        AppsAreaConverter::getHeaderPosition(offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        if (AppsAreaConverter::getAppsCount(out) == 0) return DEVICE_RESULT_OK;
        const std::string model = getModel();
        // Two steps are needed to reach the data: the header leads to the offset table, and
        // getDataPosition() is called once that table is in out as well. Both positions also
        // depend on the watch model.
        AppsAreaConverter::getAppsOffsetsPosition(model, out, offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        AppsAreaConverter::getDataPosition(model, out, offset, length);
        // Here a data part of length 0 is accepted, and the header and offsets are then the
        // result.
        return readPart(offset, length, true);
    }
    if (name == kTrainingProgramArea) {
        Vellum::TrainingProgramAreaConverter::getHeaderPosition(offset, length);
        result = readPart(offset, length, false);
        if (done) return result;
        Vellum::TrainingProgramAreaConverter::getDataPosition(out, offset, length);
        // A program area with a header but no data counts as read successfully.
        return readPart(offset, length, true);
    }
    // No known layout: the whole area, as much of it as the watch delivers.
    std::uint32_t count = 0;
    result = readRawMemory(areaAddress, out.data(), static_cast<std::uint32_t>(size), count);
    // In this branch out is cut to the bytes delivered, so it can be shorter than the area,
    // whereas the known kinds keep the area's full size.
    out.resize(count);
    return result;
}

// Checks an image and its block list before anything is sent. The image must be non-empty and fit
// the area's size; an empty block list passes, as writeBinaryArea() then sends the whole image.
DeviceResult MoaDevice::validateBinary(const std::vector<unsigned char>& image,
                                       const std::vector<Vellum::BinaryBlockInfo>& blocks,
                                       std::uint64_t size) {
    if (image.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoaDevice::validateBinary: no binary");
        return DEVICE_RESULT_ERROR;
    }
    if (image.size() > size) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::validateBinary: too much data: %lu to %lu storage",
                     static_cast<unsigned long>(image.size()), static_cast<unsigned long>(size));
        return DEVICE_RESULT_ERROR;
    }
    // Blocks may touch but neither overlap nor go backwards, and each lies inside the image
    // (which lies inside the area): a block past the image would be sent from beyond it.
    const std::uint64_t limit = image.size();
    std::uint64_t end = 0;
    for (const Vellum::BinaryBlockInfo& block : blocks) {
        // For an image of 100 bytes, blocks of 40 at 0 and 60 at 40 pass, while a second block at
        // 30 is refused because the first ends at 40. block.size is compared with limit first, so
        // the subtraction cannot wrap.
        if (block.offset < end || block.size > limit || block.offset > limit - block.size) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::validateBinary: Invalid binary configuration");
            return DEVICE_RESULT_ERROR;
        }
        end = block.offset + block.size;
    }
    return DEVICE_RESULT_OK;
}

// Writes an image, whole or in the given blocks, and then finalizes the area with its checksum.
// The steps stop at the first failure, and entry and checksum change only when the finalizing has
// succeeded, so the old checksum stays in the table until then.
DeviceResult MoaDevice::writeBinaryArea(ptree& entry, const std::vector<unsigned char>& image,
                                        const std::vector<Vellum::BinaryBlockInfo>& blocks,
                                        unsigned long checksumLength, std::string& checksum) {
    const std::uint64_t size = areaNumber(entry, "Size");
    if (!isValidWatchSize(size)) return DEVICE_RESULT_ERROR;
    const DeviceResult valid = validateBinary(image, blocks, size);
    if (valid != DEVICE_RESULT_OK) return valid;

    // Covers the first checksumLength bytes, or the whole image if it is shorter: a length of 500
    // with an image of 300 bytes sums 300.
    const std::string text =
        Util::calcChecksum(image.data(), std::min<std::size_t>(image.size(), checksumLength));
    const auto address = static_cast<std::uint32_t>(areaNumber(entry, "Address"));
    if (blocks.empty()) {
        const DeviceResult written =
            writeRawMemory(address, image.data(), static_cast<std::uint32_t>(image.size()));
        if (written != DEVICE_RESULT_OK) return written;
    }
    for (const Vellum::BinaryBlockInfo& block : blocks) {
        // block.offset counts from the start of the image and of the area alike, so each block
        // lands where it would in a write of the whole image.
        const DeviceResult written =
            writeRawMemory(address + block.offset, image.data() + block.offset,
                           static_cast<std::uint32_t>(block.size));
        if (written != DEVICE_RESULT_OK) return written;
    }

    // Runs after the last block, because the checksum handed over belongs to the complete image.
    Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum finalize(this);
    prepareTask(finalize, false);
    finalize.setAddress(address);
    finalize.setChecksum(text);
    const int result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    entry.put("Checksum", text);
    checksum = text;
    return DEVICE_RESULT_OK;
}

// Without refresh the table in mDeviceData is tried first, and the watch is asked if the area is
// not in it. The fetched table goes into a local copy, so mDeviceData does not gain it. An entry
// without a Checksum gives an empty string and still OK.
DeviceResult MoaDevice::getBinAreaChecksum(const std::string& name, bool refresh,
                                           std::string& checksum) {
    checksum.clear();
    ptree tree = mDeviceData;
    bool found = false;
    if (!refresh) {
        const ptree& entry = findBinaryArea(found, tree, name);
        if (found) {
            checksum = entry.get<std::string>("Checksum", "");
            return DEVICE_RESULT_OK;
        }
    }
    const DeviceResult fetched = getBinaryAreas(tree);
    if (fetched != DEVICE_RESULT_OK) return fetched;
    const ptree& entry = findBinaryArea(found, tree, name);
    if (!found) return DEVICE_RESULT_NOT_VALID_DATA;
    checksum = entry.get<std::string>("Checksum", "");
    return DEVICE_RESULT_OK;
}

// Fetches the table and reshapes each entry for comparing two sides: the watch's Checksum is moved
// to ChecksumDevice, while ChecksumServer and PathToFile start out empty for setBinaryAreaFile()
// to fill.
DeviceResult MoaDevice::getBinaryAreaTree(ptree& tree) {
    const DeviceResult fetched = getBinaryAreas(tree);
    if (fetched != DEVICE_RESULT_OK) return fetched;
    if (auto areas = tree.get_child_optional(kBinaryDataAreasKey)) {
        for (auto& child : *areas) {
            ptree& entry = child.second;
            entry.put("ChecksumDevice", entry.get<std::string>("Checksum", ""));
            entry.put("ChecksumServer", "");
            entry.put("PathToFile", "");
            entry.erase("Checksum");
        }
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::setBinaryAreaFile(ptree& tree, const std::string& name,
                                          const std::string& path) {
    bool found = false;
    ptree& entry = findBinaryArea(found, tree, name);
    if (!found) return DEVICE_RESULT_ERROR;
    entry.put("PathToFile", path);
    // A fixed text of 64 F characters, not a checksum worked out from the file, which is not
    // opened here.
    entry.put("ChecksumServer", std::string(64, 'F'));
    return DEVICE_RESULT_OK;
}

// Works from the table already in tree, without asking the watch for a new one, and saves the
// area's raw bytes to path.
DeviceResult MoaDevice::loadBinaryAreaToFile(ptree& tree, const std::string& name,
                                             const std::string& path) {
    bool found = false;
    const ptree& entry = findBinaryArea(found, tree, name);
    if (!found) return DEVICE_RESULT_ERROR;
    const std::uint64_t size = areaNumber(entry, "Size");
    // Checked before the buffer is allocated, since the size comes from the table and sets how
    // much memory is taken.
    if (!entry.get_child_optional("Address") || !entry.get_child_optional("Size") ||
        !isValidWatchSize(size))
        return DEVICE_RESULT_NOT_VALID_DATA;
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t count = 0;
    const DeviceResult result =
        readRawMemory(static_cast<std::uint32_t>(areaNumber(entry, "Address")), bytes.data(),
                      static_cast<std::uint32_t>(size), count);
    if (result != DEVICE_RESULT_OK) return result;
    // Writes the number of bytes the watch delivered, which may be less than the area's size.
    if (!Util::writeFileFromBuffer(path.c_str(), bytes.data(), count)) return DEVICE_RESULT_ERROR;
    return DEVICE_RESULT_OK;
}

// Prints the table held in mDeviceData and does not fetch one.
void MoaDevice::printBinaryAreas() {
    const auto areas = mDeviceData.get_child_optional(kBinaryDataAreasKey);
    if (!areas) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "printBinaryAreas: No BinaryDataAreas found.");
        return;
    }
    std::ostream& out = std::cout;
    out << "\n"
        << std::left << std::setw(24) << "Name:" << std::setw(11) << "Address:" << std::setw(11)
        << "Size:"
        << "Checksum:"
        << "\n";
    // The get calls have no default and throw when a field is missing. ChecksumDevice is the name
    // getBinaryAreaTree() gives the checksum, so an entry in the plain form from getBinaryAreas()
    // ends the listing with a logged error.
    try {
        for (const auto& child : *areas) {
            const ptree& entry = child.second;
            out << std::left << std::setw(24) << entry.get<std::string>("Name") << std::setw(11)
                << entry.get<std::string>("Address") << std::setw(11)
                << entry.get<std::string>("Size") << std::setw(64)
                << entry.get<std::string>("ChecksumDevice") << "\n";
        }
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", error.what());
    }
    out.flush();
}
