#include "legacy/service/ConnectedDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/service/DeviceResultText.h"
#include "legacy/service/MobileApp.h"
#include "legacy/webservice/WebService.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Vellum {
namespace MobileService {

namespace {

std::string versionText(bool (EndDevice::*get)(int*, int*, int*), EndDevice& device) {
    // A number the driver does not fill counts as 0.
    int major = 0, minor = 0, patch = 0;
    (device.*get)(&major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app) : ConnectedDevice(app, Timing()) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, Timing timing)
    : ConnectedDevice(app, "", Ravenmark::UNKNOWN, std::move(timing)) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                                 Ravenmark::ServiceType serviceType)
    : ConnectedDevice(app, appKey, serviceType, Timing()) {}

ConnectedDevice::ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                                 Ravenmark::ServiceType serviceType, Timing timing)
    : mBootTimer(timing.clock),
      mApp(app),
      mWebService(Tether::WebService::create(appKey, serviceType)),
      mRestartWait(timing.restartWait),
      mTiming(timing) {}

ConnectedDevice::~ConnectedDevice() = default;

std::shared_ptr<EndDevice> ConnectedDevice::getDevice() {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    return mDevice;
}

void ConnectedDevice::setDevice(std::shared_ptr<EndDevice> device) {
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
    mDeviceMissing = wait;
    mBooted = false;
}

bool ConnectedDevice::waitForDeviceBoot() {
    std::lock_guard<std::mutex> lock(mBootMutex);
    return mWaitForDevice;
}

void ConnectedDevice::restartBootTimer() { mBootTimer.restart(); }

bool ConnectedDevice::isBootReady() {
    const std::shared_ptr<EndDevice> device = getDevice();
    std::lock_guard<std::mutex> lock(mBootMutex);
    if (mDeviceMissing) return !mWaitForDevice;
    if (!device || mBootTimer.elapsed() <= mBootDelay || !device->isAlive()) return !mWaitForDevice;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Boot ready");
    if (mWaitForDevice) mBooted = true;
    mBootCondition.notify_all();
    return true;
}

bool ConnectedDevice::waitForDeviceRestart(float bootDelay) {
    std::unique_lock<std::mutex> lock(mBootMutex);
    mBootDelay = bootDelay;
    mWaitForDevice = true;
    // wait_for measures on the steady clock.
    const bool booted = mBootCondition.wait_for(lock, mRestartWait, [this] { return mBooted; });
    mWaitForDevice = false;
    mBooted = false;
    return booted;
}

float ConnectedDevice::getBootDelay() {
    std::lock_guard<std::mutex> lock(mBootMutex);
    return mBootDelay;
}

void ConnectedDevice::setConnected(bool connected) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ConnectedDevice::setConnected: No device");
        return;
    }
    const std::string serial = device->getSerialNumber();
    // Third-generation watches show another serial; their driver is not in this library yet.
    const std::string visibleSerial = serial;
    if (!connected) {
        mApp->deviceDisconnected(serial, visibleSerial);
        return;
    }
    const std::string name = device->getFriendlyName();
    mApp->deviceConnectingSoon(name, serial, visibleSerial);
    const std::string software = versionText(&EndDevice::getSoftwareVersion, *device);
    const std::string hardware = versionText(&EndDevice::getHardwareVersion, *device);
    LogLibrary::appInstance()->updateDevice(device->getDeviceInfoTree());
    if (!mApp->deviceConnected(name, serial, device->getModel(), hardware, software, visibleSerial))
        mApp->deviceConnected(name, serial, software, std::vector<std::string>(), visibleSerial);
}

boost::property_tree::ptree ConnectedDevice::loadEventLog() {
    // Only third-generation watches keep an event log.
    return {};
}

void ConnectedDevice::showMSyncOnDevice(bool show) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ConnectedDevice::showMSyncOnDevice: No device");
        return;
    }
    if (auto watch = std::dynamic_pointer_cast<TarnDevice>(device)) {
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

SyncResultCode ConnectedDevice::translateDeviceResult(DeviceResult result) {
    if (result == DEVICE_RESULT_OK) return SYNC_RESULT_OK;
    if (result == DEVICE_RESULT_DEVICE_LOST) return SYNC_RESULT_DEVICE_NOT_CONNECTED;
    return SYNC_RESULT_ERROR;
}

}  // namespace MobileService
}  // namespace Vellum
