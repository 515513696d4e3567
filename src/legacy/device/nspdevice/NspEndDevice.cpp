/*
 * Carries out device operations by building an NSP task on the stack, preparing it, running it to
 * its end and turning its result code into a DeviceResult, a bool or a plain value. The identity
 * comes from a query, the matcher's cache or a ready record and is kept in mDeviceInfo, which the
 * name, serial and version getters read without traffic. Those getters therefore report default
 * contents until one of these sources has filled the record.
 */
#include "legacy/device/nspdevice/NspEndDevice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/common/DebugLog.h"
#include "kbem/KflDescriptor.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/nsp/EraseMemory.h"
#include "legacy/device/nsp/NspClockTasks.h"
#include "legacy/device/nsp/NspDisplayTasks.h"
#include "legacy/device/nsp/NspSessionTasks.h"
#include "legacy/device/nsp/NspStatusTask.h"
#include "legacy/device/nsp/QueryDevice.h"
#include "legacy/device/nsp/ReadMemory.h"
#include "legacy/device/nsp/WriteMemory.h"
#include "legacy/parley/protocols/NspHost.h"

// The call resolves to this class's queryDevice even if a subclass overrides it, because the
// subclass part does not exist yet. The registry starts empty, which the KFL half takes as not
// loaded.
NspEndDevice::NspEndDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery)
    : EndDevice(std::move(host)), mDescriptors(std::make_shared<BKFL::KflDescriptor>()) {
    if (!noQuery) queryDevice();
}

NspEndDevice::NspEndDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : EndDevice(std::move(host)), mDescriptors(std::make_shared<BKFL::KflDescriptor>()) {
    const auto nsp = nspHost();
    if (cache.valid && cache.deviceInfo) {
        adoptInfo(*cache.deviceInfo);
        // The cached record was read under this connection id, so the host gets the id back along
        // with the record.
        if (nsp) nsp->setConnectionId(cache.connectionId);
        return;
    }
    // A failed query leaves the cache unmarked, so the next device built from it asks again.
    if (!queryDevice()) return;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(mDeviceInfo);
    cache.connectionId = nsp ? nsp->getConnectionId() : 0;
    // Set last, once both the record and the connection id are in place.
    cache.valid = true;
}

NspEndDevice::NspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : EndDevice(std::move(host)), mDescriptors(std::make_shared<BKFL::KflDescriptor>()) {
    // The record knows the device's largest packet as well as a query would; a record
    // without one keeps the default.
    adoptInfo(info);
}

NspEndDevice::~NspEndDevice() = default;

// Marks the device valid without asking it, so the caller vouches for the record.
void NspEndDevice::adoptInfo(const NspExtendedDeviceInfo& info) {
    mDeviceInfo = info;
    mValid = true;
    if (info.maxDataSize != 0) mMaxDataSize = info.maxDataSize;
}

std::shared_ptr<Parley::NspHost> NspEndDevice::nspHost() const {
    return std::dynamic_pointer_cast<Parley::NspHost>(mpHost);
}

// Must come before runTask. Without a clock of the device's own the task keeps the timer it has.
// The progress callback is given this device as a raw pointer, which holds because the tasks here
// are locals that end before the call returns.
void NspEndDevice::prepareTask(Task::DeviceTask& task, bool withProgress) {
    if (mTaskClock) task.mpTimer = std::make_shared<Timer>(mTaskClock);
    if (withProgress) task.setProgressCB(&EndDevice::progressCB, this);
}

// A failed query changes nothing: a device that was valid before stays valid with its earlier
// record.
bool NspEndDevice::queryDevice() {
    Task::NSP::QueryDevice task(this);
    prepareTask(task, false);
    if (task.runTask() != Task::TASK_RESULT_OK) return false;
    mDeviceInfo = task.getDeviceInfo();
    mValid = true;
    mMaxDataSize = mDeviceInfo.maxDataSize;
    return true;
}

bool NspEndDevice::isValid() { return mValid; }

bool NspEndDevice::isAlive() {
    Task::NSP::IsAlive task(this);
    prepareTask(task, false);
    const int result = task.runTask();
    // A device without the alive request still answered: it is there.
    if (result != Task::TASK_RESULT_OK && result != Task::TASK_RESULT_NOT_SUPPORTED) return false;
    // Either answer counts as activity, so the timeout that isTimeouted checks starts afresh; a
    // failed request leaves it running.
    resetTimeout();
    return true;
}

std::string NspEndDevice::getName() { return mDeviceInfo.nameStr(); }
std::string NspEndDevice::getSerialNumber() { return mDeviceInfo.serialStr(); }
std::string NspEndDevice::getClassName() { return "NspEndDevice"; }
Parley::ProtocolType NspEndDevice::getProtocol() { return Parley::PROTOCOL_TYPE_NSP; }

// Changes only the record held here, not the device. A serial may fill the whole field, leaving no
// terminating zero; a longer one is refused and the old one kept. Since loadDescriptor looks up
// its cache by getSerialNumber, the new serial also selects other cached descriptors.
bool NspEndDevice::setFakeSerial(const std::string& serial) {
    if (serial.size() > sizeof mDeviceInfo.serial) return false;
    // Cleared first, so a shorter serial keeps no tail of the previous one.
    std::memset(mDeviceInfo.serial, 0, sizeof mDeviceInfo.serial);
    std::memcpy(mDeviceInfo.serial, serial.data(), serial.size());
    return true;
}

// Returns true even before a successful query, so isValid is the way to tell whether the parts
// mean anything. The hardware and bootstrap versions follow the same rule.
bool NspEndDevice::getSoftwareVersion(int* major, int* minor, int* patch) {
    mDeviceInfo.swVersion.toParts(major, minor, patch);
    return true;
}

bool NspEndDevice::getHardwareVersion(int* major, int* minor, int* patch) {
    mDeviceInfo.hwVersion.toParts(major, minor, patch);
    return true;
}

bool NspEndDevice::getBootstrapVersion(int* major, int* minor, int* patch) {
    mDeviceInfo.bslVersion.toParts(major, minor, patch);
    return true;
}

// Version 2.5.300 gives 0x012C0502. With the major part in the lowest byte these numbers do not
// sort by version: 1.9.0 is 0x0901, above 2.0.0 at 0x0002. Compare the parts, not the whole.
std::uint32_t NspEndDevice::getESWVersion() const {
    const NspVersion& v = mDeviceInfo.swVersion;
    return std::uint32_t{v.major} | (std::uint32_t{v.minor} << 8) | (std::uint32_t{v.patch} << 16);
}

DeviceResult NspEndDevice::getDate(boost::gregorian::date& date) {
    Task::NSP::GetDate task(this);
    prepareTask(task, true);
    const int result = task.runTask();
    // On failure the caller's date keeps its old value; getTime treats its argument the same way.
    if (result == Task::TASK_RESULT_OK) date = task.getDate();
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setDate(const boost::gregorian::date& date) {
    Task::NSP::SetDate task(date, this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::getTime(boost::posix_time::time_duration& time) {
    Task::NSP::GetTime task(this);
    prepareTask(task, true);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) time = task.getTime();
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::setTime(const boost::posix_time::time_duration& time) {
    Task::NSP::SetTime task(time, this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

// Two separate requests, not one atomic change. If the date fails, the time is not sent; if the
// time fails, the new date is already set.
DeviceResult NspEndDevice::setDateAndTime(const boost::gregorian::date& date,
                                          const boost::posix_time::time_duration& time) {
    const DeviceResult result = setDate(date);
    if (result != DEVICE_RESULT_OK) return result;
    return setTime(time);
}

// Only the local time is used; the UTC argument is ignored.
DeviceResult NspEndDevice::setDateAndTime(const boost::posix_time::ptime& local,
                                          const boost::posix_time::ptime&) {
    return setDateAndTime(local.date(), local.time_of_day());
}

DeviceResult NspEndDevice::login(const std::uint8_t* code) {
    // The code must point to a full 16 bytes. It is remembered even if the login then fails, and a
    // null pointer logs in again with the remembered one.
    if (code) std::memcpy(mLoginCode, code, sizeof mLoginCode);
    Task::NSP::Login task(mLoginCode, this);
    prepareTask(task, true);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) mLoggedIn = true;
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::logout() {
    Task::NSP::Logout task(this);
    prepareTask(task, true);
    // The session ends on this side whatever the device says.
    task.runTask();
    mLoggedIn = false;
    return DEVICE_RESULT_OK;
}

// The task type selects the memory; the rest is the same for all four reads. The buffer must hold
// `length` bytes and is written only on success, while a null buffer runs the read for its result
// alone. The template body lives in this source file, so a use from another one would not link
// without an instantiation here.
template <typename ReadTask>
DeviceResult NspEndDevice::readArea(std::uint32_t address, std::uint8_t* buffer,
                                    std::uint32_t length) {
    ReadTask task(address, length, this);
    prepareTask(task, true);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK && buffer) task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult NspEndDevice::readFlash(std::uint32_t address, std::uint8_t* buffer,
                                     std::uint32_t length) {
    return readArea<Task::NSP::ReadFlash>(address, buffer, length);
}

DeviceResult NspEndDevice::readRam(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length) {
    return readArea<Task::NSP::ReadRam>(address, buffer, length);
}

DeviceResult NspEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length) {
    return readArea<Task::NSP::ReadEeprom>(address, buffer, length);
}

DeviceResult NspEndDevice::readExtFlash(std::uint32_t address, std::uint8_t* buffer,
                                        std::uint32_t length) {
    return readArea<Task::NSP::ReadExtFlash>(address, buffer, length);
}

DeviceResult NspEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length) {
    Task::NSP::WriteEeprom task(address, data, length, this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::writeExtFlash(std::uint32_t address, const std::uint8_t* data,
                                         std::uint32_t length) {
    Task::NSP::WriteExtFlash task(address, data, length, this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult NspEndDevice::eraseExtFlash(std::uint32_t address, std::uint32_t length) {
    Task::NSP::EraseExtFlash task(address, length, this);
    prepareTask(task, true);
    return taskResultToDeviceResult(task.runTask());
}

int NspEndDevice::getBatteryLevel() {
    Task::NSP::GetBatteryStatus task(this);
    prepareTask(task, false);
    // A failed request also reads as 0, so callers cannot tell it from an empty battery.
    if (task.runTask() != Task::TASK_RESULT_OK) return 0;
    return task.getLevel();
}

// The display rule: any failure becomes DEVICE_RESULT_ERROR instead of its mapped code, so an
// unsupported request looks like a lost one. The real task code goes only to the debug log, with
// `what` naming the operation.
DeviceResult NspEndDevice::runDisplayTask(Task::DeviceTask& task, const char* what) {
    prepareTask(task, false);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Display %s failed with code: %d (%s)", what,
                 result, Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
    return DEVICE_RESULT_ERROR;
}

DeviceResult NspEndDevice::captureDisplay() {
    Task::NSP::CaptureDisplay task(this);
    return runDisplayTask(task, "capture");
}

DeviceResult NspEndDevice::releaseDisplay() {
    Task::NSP::ReleaseDisplay task(this);
    return runDisplayTask(task, "release");
}

DeviceResult NspEndDevice::setDisplay(int x, int y, int width, int height,
                                      const std::uint8_t* pixels) {
    // The task takes the pixels first, while this method takes them last.
    Task::NSP::WriteDisplay task(pixels, x, y, width, height, this);
    return runDisplayTask(task, "write");
}

DeviceResult NspEndDevice::reverseDisplay() {
    Task::NSP::ReverseDisplay task(this);
    return runDisplayTask(task, "reverse");
}

void NspEndDevice::resetTimeout() { restartHostActivity(); }

bool NspEndDevice::isTimeouted() { return hostActivityTimedOut(); }

bool NspEndDevice::createMatchTree(boost::property_tree::ptree& tree) {
    // Asks the device only when no identity is known yet; if that fails, the tree is left
    // untouched.
    if (!mValid && !queryDevice()) return false;
    tree.put("device", getName());
    tree.put("serial", getSerialNumber());
    tree.put("swVersion", mDeviceInfo.swVersion.toString());
    tree.put("hwVersion", mDeviceInfo.hwVersion.toString());
    tree.put("bslVersion", mDeviceInfo.bslVersion.toString());
    return true;
}

// The progress callback is never called. Both calibrations are virtual, so a family that can
// calibrate overrides them.
DeviceResult NspEndDevice::calibrateAccelerometer(void (*)(unsigned)) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult NspEndDevice::calibrateCompass(void (*)(unsigned)) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
