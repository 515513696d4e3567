#include "legacy/moa/MoaDevice.h"

#include <algorithm>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/NspTaskReadDevSerialNumber.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

// The external flash starts with this much before the log volume.
constexpr std::uint32_t kImageStart = 262144;
constexpr unsigned kSmallExtFlash = 4194304;
constexpr unsigned kLargeExtFlash = 8388608;

const char* const kBootLoaderName = "BSL";

}  // namespace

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

// Progress.

void MoaDevice::ProgressHandler::beginStep(std::uint32_t weight) {
    // The first step of an operation has nothing finished to report.
    if (stepWeight != 0 && callback && total != 0)
        callback(context, nullptr,
                 std::min(1.0f,
                          static_cast<float>(weightDone + stepWeight) / static_cast<float>(total)));
    weightDone += stepWeight;
    stepWeight = weight;
}

void MoaDevice::ProgressHandler::clear() {
    callback = nullptr;
    context = nullptr;
    total = 0;
    stepWeight = 0;
    weightDone = 0;
}

void MoaDevice::ProgressHandler::progressCB(void* handler, Task::DeviceTask* task, float fraction) {
    auto* self = static_cast<ProgressHandler*>(handler);
    if (!self || !self->callback || self->total == 0) return;
    const float done =
        static_cast<float>(self->weightDone) + static_cast<float>(self->stepWeight) * fraction;
    self->callback(self->context, task, std::min(1.0f, done / static_cast<float>(self->total)));
}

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

void MoaDevice::setImageSizeFromFlash() { mImageSize = getExtFlashSize() - kImageStart; }

// Identity, validity, sizes.

void MoaDevice::start() {
    queryRealSerial();
    Vellum::LogLibrary::appInstance()->updateDevice(getDeviceInfoTree());
    // A watch in its boot loader has no KFL to ask about.
    if (getName() != kBootLoaderName) mRequestHandler.startListening(this);
}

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

std::optional<std::string> MoaDevice::getRealSerialForInfo() { return mRealSerial; }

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
    if (getHardwareVersion(&major, nullptr, nullptr) && (major & 0xFE) < 66) return kSmallExtFlash;
    return kLargeExtFlash;
}

bool MoaDevice::binKflChunkMustFitIntoOneNspPacket() { return true; }
bool MoaDevice::supportsBinaryArea() const { return true; }

// Date and time.

DeviceResult MoaDevice::setDateAndTime(const boost::posix_time::ptime& local,
                                       const boost::posix_time::ptime& utc) {
    static const std::string timeKey = "kfl.DeviceSettings.Time.TimeISO8601";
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
    return NspEndDevice::setDateAndTime(local.date(), local.time_of_day());
}

// The watch's own requests.

void MoaDevice::setRequestCallback(RequestCallback callback, void* context) {
    mRequestCallback = callback;
    mRequestContext = context;
    mRequestHandler.mCallback = callback ? &MoaDevice::nspRequestCB : nullptr;
    mRequestHandler.mCallbackContext = callback ? this : nullptr;
}

bool MoaDevice::nspRequestCB(void* device, bool isSet, const std::string& request,
                             std::string& response) {
    auto* self = static_cast<MoaDevice*>(device);
    if (!self || !self->mRequestCallback) return false;
    return self->mRequestCallback(self->mRequestContext, isSet, request, response);
}

bool MoaDevice::handleNspRequest(void*, bool isSet, const std::string& request,
                                 std::string& response) {
    return nspRequestCB(this, isSet, request, response);
}
