/*
 * Holds the current watch under one lock and the state of a restart wait under another, passes
 * news of the watch to the app and brings its ephemeris up to date. One thread blocks in
 * waitForDeviceRestart while others hand in the returned watch through setDevice and call
 * isBootReady, whose success wakes it. Methods work on their own shared copy of the device
 * pointer, so a watch replaced meanwhile stays valid for them. The ephemeris update asks the watch
 * for the age of its data and downloads only when that is due.
 */
#include "legacy/service/ConnectedDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/DeviceResultText.h"
#include "legacy/service/MobileApp.h"
#include "legacy/webservice/WebService.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Vellum {
namespace MobileService {

namespace {

// The getter's own result is ignored, so a failed query still gives a text: if only 2 and 5 are
// filled in, it is "2.5.0".
std::string versionText(bool (EndDevice::*get)(int*, int*, int*), EndDevice& device) {
    // A number the driver does not fill counts as 0.
    int major = 0, minor = 0, patch = 0;
    (device.*get)(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Whether the watch's ephemeris of one kind is due: missing, unreadable or over a day past its
// start (its date plus the record's last four bytes as signed seconds, little-endian).
// Nothing is due where the watch has no such ephemeris.
struct SgeeDue {
    bool fetch = false;
    // Set when there is no usable ephemeris at all, as opposed to an old one; updateSgee passes it
    // on to the download check.
    bool missing = false;
};

SgeeDue sgeeDue(DeviceResult result, const sirfSgeeAge& age) {
    if (result == DEVICE_RESULT_NOT_IMPLEMENTED) return {};
    // The date fields are not looked at in this case, since they need not hold a valid date.
    if (result != DEVICE_RESULT_OK || age.available == 0) return {true, true};
    // Throws the date library's range error for a date no calendar has.
    const boost::gregorian::date day(age.year, age.month, age.day);
    std::uint32_t raw = 0;
    // Starts with the highest byte, so reserved[0] ends up lowest: the bytes 10 0e 00 00 in hex
    // give 0x0e10, which is 3600 seconds.
    for (int i = 3; i >= 0; --i) raw = (raw << 8) | age.reserved[i];
    std::int32_t seconds = 0;
    // Copies the bits unchanged, so that a value with the top bit set becomes a negative offset,
    // before midnight of the date.
    std::memcpy(&seconds, &raw, sizeof seconds);
    const boost::posix_time::ptime start =
        boost::posix_time::ptime(day) + boost::posix_time::seconds(seconds);
    const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
    // Both times are taken as UTC. An offset of 3600 puts the start at 01:00, and the data is due
    // once 01:00 of the next day has passed.
    return {start + boost::gregorian::days(1) < now, false};
}

}  // namespace

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app) : ConnectedDevice(app, Timing()) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, Timing timing)
    : ConnectedDevice(app, "", Ravenmark::UNKNOWN, std::move(timing)) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                                 Ravenmark::ServiceType serviceType)
    : ConnectedDevice(app, appKey, serviceType, Timing()) {}

// Makes its own web service from the key and service type, while the overloads that take a service
// share the caller's. The app pointer is used without a null check in setConnected, so it must be
// valid by then.
ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                                 Ravenmark::ServiceType serviceType, Timing timing)
    : mBootTimer(timing.clock),
      mApp(app),
      mWebService(Tether::WebService::create(appKey, serviceType)),
      mRestartWait(timing.restartWait),
      mTiming(timing) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app,
                                 std::shared_ptr<Tether::WebService> webService)
    : ConnectedDevice(app, std::move(webService), Timing()) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app,
                                 std::shared_ptr<Tether::WebService> webService, Timing timing)
    : mBootTimer(timing.clock),
      mApp(app),
      mWebService(std::move(webService)),
      mRestartWait(timing.restartWait),
      mTiming(timing) {}

ConnectedDevice::~ConnectedDevice() = default;

std::shared_ptr<EndDevice> ConnectedDevice::getDevice() {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    return mDevice;
}

void ConnectedDevice::setDevice(std::shared_ptr<EndDevice> device) {
    // Noted before the move below empties the pointer.
    const bool missing = !device;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mDevice = std::move(device);
    }
    // The boot flags have their own lock; the boot test holds it while the device answers.
    std::lock_guard<std::mutex> lock(mBootMutex);
    mDeviceMissing = missing;
}

void ConnectedDevice::setWaitForDevice(bool wait) {
    std::lock_guard<std::mutex> lock(mBootMutex);
    mWaitForDevice = wait;
    // A watch that is about to restart counts as missing until setDevice brings one in, so the old
    // one, still answering, cannot pass for the restarted one.
    mDeviceMissing = wait;
    mBooted = false;
}

bool ConnectedDevice::waitForDeviceBoot() {
    std::lock_guard<std::mutex> lock(mBootMutex);
    return mWaitForDevice;
}

void ConnectedDevice::restartBootTimer() { mBootTimer.restart(); }

bool ConnectedDevice::isBootReady() {
    // Fetched before the boot lock is taken, so the two locks are never held together here.
    const std::shared_ptr<EndDevice> device = getDevice();
    std::lock_guard<std::mutex> lock(mBootMutex);
    if (mDeviceMissing) return !mWaitForDevice;
    // The delay must be exceeded, not just reached: with a delay of 5, an elapsed 5 is still too
    // early. The device is asked last, only when the cheaper tests pass. Without a restart being
    // waited for, a failed test still counts as ready.
    if (!device || mBootTimer.elapsed() <= mBootDelay || !device->isAlive()) return !mWaitForDevice;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Boot ready");
    // Set only during a wait; otherwise a routine check would leave the flag behind and end the
    // next wait at once.
    if (mWaitForDevice) mBooted = true;
    mBootCondition.notify_all();
    return true;
}

// Blocks until isBootReady reports the watch, stopWaits is called or the restart wait runs out;
// only the first gives true. The delay stays in force afterwards for later boot tests.
bool ConnectedDevice::waitForDeviceRestart(float bootDelay) {
    std::unique_lock<std::mutex> lock(mBootMutex);
    mBootDelay = bootDelay;
    mWaitForDevice = true;
    // wait_for measures on the steady clock.
    mBootCondition.wait_for(lock, mRestartWait, [this] { return mBooted || mWaitsStopped; });
    // A stop wins over a boot that was seen at the same time.
    const bool booted = mBooted && !mWaitsStopped;
    mWaitForDevice = false;
    mBooted = false;
    return booted;
}

void ConnectedDevice::stopWaits() {
    {
        // The flag changes under the lock, because a waiter that had just tested it and was about
        // to sleep would otherwise miss the notification. While it is set, later waits end at once
        // too.
        std::lock_guard<std::mutex> lock(mBootMutex);
        mWaitsStopped = true;
    }
    mBootCondition.notify_all();
}

bool ConnectedDevice::pause(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mBootMutex);
    // True when the whole time passed, false when stopWaits cut it short. A boot notification uses
    // the same condition but does not end the pause, since the test looks only at the stop flag.
    return !mBootCondition.wait_for(lock, time, [this] { return mWaitsStopped; });
}

float ConnectedDevice::getBootDelay() {
    std::lock_guard<std::mutex> lock(mBootMutex);
    return mBootDelay;
}

// Needs the device for a disconnection too, because the serials come from it: call this before
// setDevice clears the pointer, or the app is not told.
void ConnectedDevice::setConnected(bool connected) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ConnectedDevice::setConnected: No device");
        return;
    }
    const std::string serial = device->getSerialNumber();
    // A third-generation watch shows its real serial, not the one it answers NSP with.
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(device);
    const std::string visibleSerial = moa ? moa->getVisibleSerial() : serial;
    if (!connected) {
        mApp->deviceDisconnected(serial, visibleSerial);
        return;
    }
    const std::string name = device->getFriendlyName();
    // Sent before the version queries, so the app hears of the watch without waiting for their
    // answers.
    mApp->deviceConnectingSoon(name, serial, visibleSerial);
    const std::string software = versionText(&EndDevice::getSoftwareVersion, *device);
    const std::string hardware = versionText(&EndDevice::getHardwareVersion, *device);
    // The third-generation driver records its watch itself when it starts.
    if (!moa) LogLibrary::appInstance()->updateDevice(device->getDeviceInfoTree());
    // When the app answers false to the full notice, it gets the shorter form, without model and
    // hardware version and with an empty list.
    if (!mApp->deviceConnected(name, serial, device->getModel(), hardware, software, visibleSerial))
        mApp->deviceConnected(name, serial, software, std::vector<std::string>(), visibleSerial);
}

boost::property_tree::ptree ConnectedDevice::loadEventLog() {
    // Only third-generation watches keep an event log.
    const auto moa = std::dynamic_pointer_cast<MoaDevice>(getDevice());
    // Also the way out without a device, as the cast of an empty pointer is empty.
    if (!moa) return {};
    return moa->loadEventLog();
}

void ConnectedDevice::showMSyncOnDevice(bool show) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ConnectedDevice::showMSyncOnDevice: No device");
        return;
    }
    if (auto watch = std::dynamic_pointer_cast<TarnDevice>(device)) {
        // A failure is only logged; the caller is not told whether the flag was set.
        const DeviceResult result = watch->setMSyncFlag(show);
        if (result != DEVICE_RESULT_OK) {
            std::ostringstream text;
            text << result;
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "ConnectedDevice::showMSyncOnDevice: Error setting M sync state: %s",
                         text.str().c_str());
        }
        return;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "ConnectedDevice::writeRunTimeFlag: device class type %s does not support "
                 "writig runtime flag.",
                 device->getClassName().c_str());
}

// Handles one kind of ephemeris. A watch without that kind, or with data not yet due, gives OK
// without a download; a device that is not a TarnDevice, or an unknown type, gives an error.
SyncResultCode ConnectedDevice::updateSgee(const SGEE::Type& type) {
    const auto watch = std::dynamic_pointer_cast<TarnDevice>(getDevice());
    if (!watch) return SYNC_RESULT_ERROR;
    sirfSgeeAge age;
    DeviceResult result;
    if (type == SGEE::GPS)
        result = watch->getSgeeAge(age);
    else if (type == SGEE::GLONASS)
        result = watch->getGlonassAge(age);
    else
        return SYNC_RESULT_ERROR;
    const SgeeDue due = sgeeDue(result, age);
    if (!due.fetch) return SYNC_RESULT_OK;
    SGEEUpdate::FileMap files;
    SGEEUpdate update;
    // shared_from_this requires that this object is already owned by a shared_ptr.
    const bool newer =
        update.isNewSGEEAvailable(shared_from_this(), mWebService, type, files, due.missing);
    // The watch is due and the download gave nothing to write: that is no success.
    if (files[type].empty()) return SYNC_RESULT_ERROR;
    // Data came but is not newer than what the watch has, so nothing is written and that counts as
    // success.
    if (!newer) return SYNC_RESULT_OK;
    std::string error;
    return update.update(shared_from_this(), files, error) ? SYNC_RESULT_OK : SYNC_RESULT_ERROR;
}

// GPS goes first, and its failure ends the update before GLONASS is tried.
SyncResultCode ConnectedDevice::updateSgee() {
    const SyncResultCode gps = updateSgee(SGEE::GPS);
    if (gps != SYNC_RESULT_OK) return gps;
    // Fetched again, since the device may have been replaced or cleared during the GPS update.
    const auto watch = std::dynamic_pointer_cast<TarnDevice>(getDevice());
    if (watch && watch->hasOption("glonass.download")) return updateSgee(SGEE::GLONASS);
    return SYNC_RESULT_OK;
}

// Only a lost device keeps a code of its own; the other failures become the general error.
SyncResultCode ConnectedDevice::translateDeviceResult(DeviceResult result) {
    if (result == DEVICE_RESULT_OK) return SYNC_RESULT_OK;
    if (result == DEVICE_RESULT_DEVICE_LOST) return SYNC_RESULT_DEVICE_NOT_CONNECTED;
    return SYNC_RESULT_ERROR;
}

// A refused authorization stays distinct from the other failures, so that callers can tell the two
// apart.
SyncResultCode ConnectedDevice::translateWebServiceResult(Tether::ServiceCode code) {
    if (code == Tether::ServiceOk) return SYNC_RESULT_OK;
    if (code == Tether::ServiceNotAuthorized) return SYNC_RESULT_NOT_AUTHORIZED;
    return SYNC_RESULT_ERROR;
}

}  // namespace MobileService
}  // namespace Vellum
