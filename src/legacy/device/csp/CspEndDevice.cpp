/*
 * Turns calls on a dive computer into tasks: the arguments go into the task's constructor, run()
 * attaches the clock and the progress callback, and after a success the read operations copy the
 * answer out with getData. The identity in mInfo comes from a query, a cache or the caller, and
 * its name decides which models get the clock and free-dive commands. The query tasks of
 * queryDevice and isAlive are run directly instead, but the EEPROM read that completes the
 * identity does pass through run().
 */
#include "legacy/device/csp/CspEndDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/common/DebugLog.h"
#include "legacy/device/csp/CspClockTask.h"
#include "legacy/device/csp/CspHistoryTasks.h"
#include "legacy/device/csp/CspMixtureTasks.h"
#include "legacy/device/csp/CspQueryDevice.h"
#include "legacy/device/csp/CspReadMemory.h"
#include "legacy/device/csp/CspSettingsTasks.h"
#include "legacy/device/csp/CspWriteMemory.h"
#include "legacy/parley/protocols/CspHost.h"

namespace {

// Both the number of bytes read from EEPROM address 0 and the limit that the serial's four bytes
// must stay within.
constexpr std::uint32_t kIdentityBlock = 48;

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The serial's bytes as two decimal digits each, into the serial field.
void writeSerial(NspDeviceInfo& info, const std::uint8_t* bytes) {
    // Bytes 1, 23, 4 and 56 become "01230456". The array starts as zeros and snprintf is bound to
    // its size, so the text stays terminated and the copy below takes no stray bytes.
    char text[sizeof(info.serial)] = {};
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::memcpy(info.serial, text, sizeof(info.serial));
}

}  // namespace

CspEndDevice::CspEndDevice(std::shared_ptr<Parley::CspHost> host, bool) : EndDevice(host) {
    if (host) host->setDeviceTimeout(kDeviceTimeout);
}

CspEndDevice::CspEndDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : CspEndDevice(std::move(host), false) {
    // The flag alone is not enough, because the pointer is dereferenced next.
    if (cache.valid && cache.deviceInfo) {
        mInfo = *cache.deviceInfo;
        mValid = true;
        // Must follow mInfo whenever the identity changes, since it holds a second copy of the
        // model's size.
        mMaxDataSize = mInfo.maxDataSize;
        return;
    }
    // A failed query leaves the cache untouched, so it never holds an identity that was not
    // completely read.
    if (queryDevice()) {
        cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(mInfo);
        cache.valid = true;
    }
}

// Takes the identity as given but leaves mValid false, so createMatchTree still queries the device
// before it reports anything.
CspEndDevice::CspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : EndDevice(std::move(host)), mInfo(info) {}

// Gives null when there is no host or when it is of another kind, so the result needs a check
// before use.
std::shared_ptr<Parley::CspHost> CspEndDevice::cspHost() const {
    return std::dynamic_pointer_cast<Parley::CspHost>(getProtocolHost());
}

// Blocks until the task has finished. The clock and the callback have to be in place before
// runTask, which is the last step. With toDeviceCallback set, progress goes straight to the
// callback stored on this device; without one, or with the flag off, it goes to
// EndDevice::progressCB.
template <typename T>
DeviceResult CspEndDevice::run(T& task, bool toDeviceCallback) {
    if (mTaskClock) task.mpTimer = std::make_shared<Timer>(mTaskClock);
    if (toDeviceCallback && mProgressCB)
        task.setProgressCB(mProgressCB, mpProgressUser);
    else
        task.setProgressCB(&EndDevice::progressCB, this);
    return taskResultToDeviceResult(task.runTask());
}

// Works in two stages: the model query fills mInfo, whose first serial byte then says where in the
// EEPROM block the real serial starts. A failure in the second stage puts the earlier identity
// back, yet leaves the device marked invalid even if it was valid before.
bool CspEndDevice::queryDevice() {
    Task::CSP::QueryDevice query(this);
    // Two from the budget: the question goes out once.
    query.mMaxRetries = 2;
    query.mRetriesLeft = 2;
    if (query.runTask() != Task::TASK_RESULT_OK) return false;
    // Kept because mInfo is overwritten before the EEPROM read that can still fail.
    const NspExtendedDeviceInfo before = mInfo;
    const std::uint32_t maxDataSizeBefore = mMaxDataSize;
    // The EEPROM read is chunked by the model's size.
    mInfo = query.getDeviceInfo();
    mMaxDataSize = mInfo.maxDataSize;
    mValid = true;
    // Has to be taken now, as writeSerial later replaces the serial field that holds it.
    const std::uint8_t offset = static_cast<std::uint8_t>(mInfo.serial[0]);
    std::uint8_t eeprom[kIdentityBlock] = {};
    // A serial made of bytes never read would pass for the device's own: the query fails and
    // the next discovery pass asks again.
    const DeviceResult read = readEeprom(0, eeprom, kIdentityBlock);
    // The sum is worked out in unsigned int, so it cannot wrap at 255. Offset 44 passes, since 44
    // + 4 is exactly 48, while 45 would reach past the block and is refused.
    if (read != DEVICE_RESULT_OK || offset + 4u > kIdentityBlock) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CspEndDevice: cannot read the serial number (%d)", static_cast<int>(read));
        mInfo = before;
        mMaxDataSize = maxDataSizeBefore;
        mValid = false;
        return false;
    }
    writeSerial(mInfo, eeprom + offset);
    return true;
}

bool CspEndDevice::isValid() { return mValid; }

// Sends a real query only if the host's run lock is free at once; it does not wait for a running
// task. Without a CSP host the answer is false.
bool CspEndDevice::isAlive() {
    const std::shared_ptr<Parley::CspHost> host = cspHost();
    if (!host) return false;
    // Held across the query, so no task of another thread slips in between.
    std::unique_lock<std::recursive_mutex> idle(host->getRunLock(), std::try_to_lock);
    // The mutex is recursive, so a thread that already holds it can get past this check and still
    // send the query.
    if (!idle.owns_lock()) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "CspEndDevice: busy with a task, counted as alive");
        return true;
    }
    Task::CSP::QueryDevice query(this);
    if (query.runTask() != Task::TASK_RESULT_OK) return false;
    // Restarted only after an answer, so a failed query does not extend the time the device has
    // left.
    resetTimeout();
    return true;
}

std::string CspEndDevice::getName() { return mInfo.nameStr(); }

// Changes only the stored copy, but getName reads it, so the model checks in setDateAndTime and
// clearFreeDiveHistory follow the new name.
void CspEndDevice::setName(const std::string& name) {
    // Clearing first removes the tail of a longer old name and keeps the last byte zero as the
    // terminator.
    std::memset(mInfo.name, 0, sizeof(mInfo.name));
    std::memcpy(mInfo.name, name.data(), std::min(name.size(), sizeof(mInfo.name) - 1));
}

std::string CspEndDevice::getSerialNumber() { return withoutLeadingZeros(mInfo.serialStr()); }

// Answers from the stored identity without any traffic, so it returns true even before a query has
// succeeded. The hardware and bootstrap versions work alike.
bool CspEndDevice::getSoftwareVersion(int* major, int* minor, int* patch) {
    mInfo.swVersion.toParts(major, minor, patch);
    return true;
}

bool CspEndDevice::getHardwareVersion(int* major, int* minor, int* patch) {
    mInfo.hwVersion.toParts(major, minor, patch);
    return true;
}

bool CspEndDevice::getBootstrapVersion(int* major, int* minor, int* patch) {
    mInfo.bslVersion.toParts(major, minor, patch);
    return true;
}

DeviceResult CspEndDevice::setDateAndTime(const boost::gregorian::date& date,
                                          const boost::posix_time::time_duration& time) {
    const std::string name = getName();
    // Five models must match exactly, while the last two need only the prefix: "PlinkVanta 2"
    // would pass, "Q24z 2" would not. Other names are refused before a task is built.
    const bool clock = name == "Q24z" || name == "Q23n" || name == "Q22n" || name == "Q22r" ||
                       name == "QM" || startsWith(name, "PlinkVanta") ||
                       startsWith(name, "KraitVanta");
    if (!clock) return DEVICE_RESULT_NOT_SUPPORTED;
    Task::CSP::SetDateAndTime task(date, time, this);
    return run(task, false);
}

// The device is given local time; the UTC value is ignored.
DeviceResult CspEndDevice::setDateAndTime(const boost::posix_time::ptime& local,
                                          const boost::posix_time::ptime&) {
    return setDateAndTime(local.date(), local.time_of_day());
}

DeviceResult CspEndDevice::readRam(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length) {
    Task::CSP::ReadRam task(address, length, this);
    const DeviceResult result = run(task, true);
    // The caller's buffer is written only after a success, here and in the other reads, so after a
    // failure it still holds its earlier content.
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length) {
    Task::CSP::ReadEeprom task(address, length, this);
    const DeviceResult result = run(task, true);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

// Shares the progress route of the two memory reads: the caller's own callback, if one is set.
DeviceResult CspEndDevice::writeEeprom(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length) {
    Task::CSP::WriteEeprom task(address, data, length, this);
    return run(task, true);
}

// The table, alarm and setting operations from here on report progress to EndDevice::progressCB,
// not to the device's own callback.
DeviceResult CspEndDevice::readMixtures(std::uint8_t* buffer, std::uint32_t length) {
    Task::CSP::ReadOcMixtures task(length, this);
    const DeviceResult result = run(task, false);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::readDiluents(std::uint8_t* buffer, std::uint32_t length) {
    Task::CSP::ReadCcMixtures task(length, this);
    const DeviceResult result = run(task, false);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::writeMixtures(const std::uint8_t* data, std::uint32_t length) {
    Task::CSP::WriteOcMixtures task(data, length, this);
    return run(task, false);
}

DeviceResult CspEndDevice::writeDiluents(const std::uint8_t* data, std::uint32_t length) {
    Task::CSP::WriteCcMixtures task(data, length, this);
    return run(task, false);
}

DeviceResult CspEndDevice::readAlarms(std::uint8_t alarmId, std::uint8_t* buffer,
                                      std::uint32_t length) {
    // The task takes the length as one byte, so callers must stay at 255 or below.
    Task::CSP::ReadAlarms task(alarmId, static_cast<std::uint8_t>(length), this);
    const DeviceResult result = run(task, false);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::writeAlarms(std::uint8_t alarmId, const std::uint8_t* data,
                                       std::uint32_t length) {
    Task::CSP::WriteAlarms task(alarmId, data, length, this);
    return run(task, false);
}

DeviceResult CspEndDevice::readTissueCalcSetting(std::uint8_t index, std::uint8_t* buffer,
                                                 std::uint32_t length) {
    Task::CSP::ReadTissueCalcSetting task(index, static_cast<std::uint8_t>(length), this);
    const DeviceResult result = run(task, false);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::writeTissueCalcSetting(std::uint8_t index, const std::uint8_t* data,
                                                  std::uint32_t length) {
    Task::CSP::WriteTissueCalcSetting task(index, data, length, this);
    return run(task, false);
}

DeviceResult CspEndDevice::readSetPoint(std::uint8_t* buffer, std::uint32_t length) {
    Task::CSP::ReadSetPoint task(static_cast<std::uint8_t>(length), this);
    const DeviceResult result = run(task, false);
    if (result == DEVICE_RESULT_OK) task.getData(buffer, length);
    return result;
}

DeviceResult CspEndDevice::writeSetPoint(const std::uint8_t* data, std::uint32_t length) {
    Task::CSP::WriteSetPoint task(data, length, this);
    return run(task, false);
}

DeviceResult CspEndDevice::writeDiveMode(std::uint8_t mode) {
    Task::CSP::WriteDiveMode task(mode, this);
    return run(task, false);
}

DeviceResult CspEndDevice::resetHistory() {
    Task::CSP::ClearHistMaxDep task(this);
    return run(task, false);
}

// The request length depends on the model: "Q22" gets code 15 and three zeros, the four listed
// variants get the code alone. The names are compared whole, so "Q22n" does not fall into the
// first case.
DeviceResult CspEndDevice::clearFreeDiveHistory() {
    const std::string name = getName();
    std::uint8_t length = 0;
    if (name == "Q22")
        length = 4;
    else if (name == "Q24z" || name == "Q23n" || name == "Q22n" || name == "Q22r")
        length = 1;
    else
        return DEVICE_RESULT_NOT_SUPPORTED;
    Task::CSP::ClearHistFreeDive task(15, length, this);
    return run(task, false);
}

void CspEndDevice::resetTimeout() { restartHostActivity(); }

bool CspEndDevice::isTimeouted() { return hostActivityTimedOut(); }

bool CspEndDevice::createMatchTree(boost::property_tree::ptree& tree) {
    // A known identity is reused without traffic; if the query fails, the tree is left as it was.
    if (!mValid && !queryDevice()) return false;
    tree.put("device", getName());
    tree.put("serial", getSerialNumber());
    tree.put("swVersion", mInfo.swVersion.toString());
    tree.put("hwVersion", mInfo.hwVersion.toString());
    tree.put("bslVersion", mInfo.bslVersion.toString());
    return true;
}
