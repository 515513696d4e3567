/*
 * Presents an ACW device through the general device interface by running one blocking task per
 * operation and translating its result into a device result. The identity comes from an EEPROM
 * block that queryDevice reads and decodes into mInfo, or from a cache or a caller that already
 * knows it. mInfoLock guards mInfo once the object is built, and the getters work on the copy that
 * info() makes. EEPROM writes need the device to be write-enabled first, which writeEeprom sees
 * to.
 */
#include "legacy/device/acw/AcwEndDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/acw/AcwProfileTasks.h"
#include "legacy/device/acw/AcwReadMemory.h"
#include "legacy/device/acw/AcwWriteEnable.h"
#include "legacy/device/acw/AcwWriteMemory.h"
#include "legacy/parley/protocols/AcwHost.h"

namespace {

// The identity block: model code at 36, software major at 37, serial at 38 to 41.
constexpr std::uint32_t kIdentityAddress = 27;
// Covers addresses 27 to 53.
constexpr std::uint32_t kIdentityLength = 27;
// These are indexes into the block that was read: 36 - 27 = 9 for the model, 10 for the software
// major and 11 to 14 for the serial.
constexpr std::uint32_t kModelCode = 36 - kIdentityAddress;
constexpr std::uint32_t kSoftwareMajor = 37 - kIdentityAddress;
constexpr std::uint32_t kSerial = 38 - kIdentityAddress;

// Doubles as the test for a known model: null makes queryDevice reject the device.
const char* modelLine(std::uint8_t code) {
    switch (code) {
        case 1:
            return "taskQueryDevice: found a MANTIS";
        case 2:
            return "taskQueryDevice: found a R7";
        case 3:
            return "taskQueryDevice: found a HORNET";
        case 4:
            return "taskQueryDevice: found a MIDGE";
        case 5:
            return "taskQueryDevice: found a Q21";
        case 10:
            return "taskQueryDevice: found a  KRAIT";
        case 11:
            return "taskQueryDevice: found a TIGON";
        case 12:
            return "taskQueryDevice: found a MAMBA";
        case 13:
            return "taskQueryDevice: found a SKINK";
        case 22:
            return "taskQueryDevice: found a PLINK";
        default:
            return nullptr;
    }
}

}  // namespace

// The unnamed bool only tells this constructor apart. It sets the host's timeout and sends no
// query.
AcwEndDevice::AcwEndDevice(std::shared_ptr<Parley::AcwHost> host, bool) : EndDevice(host) {
    if (host) host->setDeviceTimeout(kDeviceTimeout);
}

// A filled cache supplies the identity without any traffic. Otherwise the device is asked, and the
// cache is filled only on success, so a failed query is not remembered.
AcwEndDevice::AcwEndDevice(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache)
    : AcwEndDevice(std::move(host), false) {
    if (cache.valid && cache.deviceInfo) {
        mInfo = *cache.deviceInfo;
        mValid = true;
        mMaxDataSize = mInfo.maxDataSize;
        return;
    }
    if (queryDevice()) {
        cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(info());
        cache.valid = true;
    }
}

// Takes the identity as given and does not ask the device.
AcwEndDevice::AcwEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host)
    : EndDevice(std::move(host)), mInfo(info) {}

std::shared_ptr<Parley::AcwHost> AcwEndDevice::acwHost() const {
    return std::dynamic_pointer_cast<Parley::AcwHost>(getProtocolHost());
}

// Returns a copy made under the lock, so a caller never sees an identity half replaced by a query
// on another thread.
NspExtendedDeviceInfo AcwEndDevice::info() const {
    std::lock_guard<std::mutex> guard(mInfoLock);
    return mInfo;
}

bool AcwEndDevice::queryDevice() {
    std::uint8_t block[kIdentityLength] = {};
    // A failed read leaves the block zero, and 0 is no model.
    (void)readEeprom(kIdentityAddress, block, kIdentityLength);
    const std::uint8_t code = block[kModelCode];
    const char* line = modelLine(code);
    // Left before mInfo is touched, so the identity known so far survives a failed query.
    if (!line) return false;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s", line);
    char serial[sizeof(mInfo.serial)] = {};
    const std::uint8_t* bytes = block + kSerial;
    // Each byte becomes at least two decimal digits: 1, 2, 30 and 4 give 01023004. snprintf cuts
    // the text to the size of the field.
    std::snprintf(serial, sizeof serial, "%02d%02d%02d%02d", bytes[0], bytes[1], bytes[2],
                  bytes[3]);
    // Taken only after the device has answered, so getters on other threads are not held up during
    // the read.
    std::lock_guard<std::mutex> guard(mInfoLock);
    // Once a driver has named the device after its model, a liveness check keeps that name
    // and hardware version.
    if (!mNamedByDriver) {
        std::memset(mInfo.name, 0, sizeof(mInfo.name));
        std::memcpy(mInfo.name, "ACW", 3);
        mInfo.hwVersion.major = code;
    }
    // The block supplies only the major number; the other two parts are set to 0.
    mInfo.swVersion = NspVersion(block[kSoftwareMajor], 0, 0);
    std::memcpy(mInfo.serial, serial, sizeof(mInfo.serial));
    return true;
}

bool AcwEndDevice::isAlive() {
    const std::shared_ptr<Parley::AcwHost> host = acwHost();
    if (!host) return false;
    // Held across the query, so no task of another thread slips in between.
    std::unique_lock<std::recursive_mutex> idle(host->getRunLock(), std::try_to_lock);
    if (!idle.owns_lock()) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "AcwEndDevice: busy with a task, counted as alive");
        return true;
    }
    if (!queryDevice()) return false;
    // Only an answered query restarts the activity time; the busy case above leaves it alone.
    resetTimeout();
    return true;
}

std::string AcwEndDevice::getName() { return info().nameStr(); }

void AcwEndDevice::setName(const std::string& name) {
    std::lock_guard<std::mutex> guard(mInfoLock);
    std::memset(mInfo.name, 0, sizeof(mInfo.name));
    // Copies at most one byte less than the field, so the zero from memset still ends a long name.
    std::memcpy(mInfo.name, name.data(), std::min(name.size(), sizeof(mInfo.name) - 1));
}

std::string AcwEndDevice::getSerialNumber() { return withoutLeadingZeros(info().serialStr()); }

// Reports the stored version without asking the device, and returns true even if no query has
// succeeded yet.
bool AcwEndDevice::getSoftwareVersion(int* major, int* minor, int* patch) {
    info().swVersion.toParts(major, minor, patch);
    return true;
}

bool AcwEndDevice::getHardwareVersion(int* major, int* minor, int* patch) {
    info().hwVersion.toParts(major, minor, patch);
    return true;
}

bool AcwEndDevice::getBootstrapVersion(int* major, int* minor, int* patch) {
    info().bslVersion.toParts(major, minor, patch);
    return true;
}

DeviceResult AcwEndDevice::setDateAndTime(const boost::gregorian::date&,
                                          const boost::posix_time::time_duration&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult AcwEndDevice::readRam(std::uint32_t, std::uint8_t*, std::uint32_t) {
    // Command 2 has no request layout in the ACW layer: the device would get a lone checksum.
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult AcwEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length) {
    Task::ACW::ReadEeprom task(address, length, this);
    task.setProgressCB(&EndDevice::progressCB, this);
    const DeviceResult result = taskResultToDeviceResult(task.runTask());
    // The buffer is written only on success. queryDevice relies on this: its zeroed block stays
    // zero after a failure.
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

// Sends nothing once mWriteEnabled is set. The flag is set by writeEeprom, not here.
DeviceResult AcwEndDevice::writeEnable() {
    if (mWriteEnabled) return DEVICE_RESULT_OK;
    Task::ACW::WriteEnable task(this);
    task.setProgressCB(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult AcwEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length) {
    // Whatever stopped the enabling, the caller sees DEVICE_RESULT_NOT_VALID_DATA, and no data is
    // sent.
    if (writeEnable() != DEVICE_RESULT_OK) return DEVICE_RESULT_NOT_VALID_DATA;
    // Remembered even if the write below fails, so later writes skip the enabling.
    mWriteEnabled = true;
    Task::ACW::WriteEeprom task(address, data, length, this);
    task.setProgressCB(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

// The buffer must have room for kProfileCapacity bytes. The status goes into the task and on
// failure is overwritten with the device result, so a return of 0 is to be read together with it.
std::uint16_t AcwEndDevice::readFirstProfile(std::uint8_t* buffer, int& status) {
    Task::ACW::ReadFirstProfile task(status, this);
    task.setProgressCB(&EndDevice::progressCB, this);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        status = taskResultToDeviceResult(result);
        return 0;
    }
    return static_cast<std::uint16_t>(task.getData(buffer, kProfileCapacity));
}

// Follows the same rules for buffer and status as readFirstProfile.
std::uint16_t AcwEndDevice::readNextProfile(std::uint8_t* buffer, int& status) {
    Task::ACW::ReadNextProfile task(status, this);
    task.setProgressCB(&EndDevice::progressCB, this);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        status = taskResultToDeviceResult(result);
        return 0;
    }
    return static_cast<std::uint16_t>(task.getData(buffer, kProfileCapacity));
}

void AcwEndDevice::resetTimeout() { restartHostActivity(); }

bool AcwEndDevice::isTimeouted() { return hostActivityTimedOut(); }

bool AcwEndDevice::createMatchTree(boost::property_tree::ptree& tree) {
    // Asks the device only when mValid is not set. If that fails, the tree stays untouched.
    if (!mValid && !queryDevice()) return false;
    // One copy serves the name and the versions, so they belong to the same state of mInfo; the
    // serial is fetched separately.
    const NspExtendedDeviceInfo identity = info();
    tree.put("device", identity.nameStr());
    tree.put("serial", getSerialNumber());
    tree.put("swVersion", identity.swVersion.toString());
    tree.put("hwVersion", identity.hwVersion.toString());
    tree.put("bslVersion", identity.bslVersion.toString());
    return true;
}
