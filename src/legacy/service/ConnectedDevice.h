#pragma once

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/Timer.h"
#include "legacy/device/base/DeviceResult.h"
#include "legacy/service/SyncResult.h"
#include "legacy/webservice/ServiceType.h"

class EndDevice;

namespace Task {
class DeviceTask;
}

namespace Tether {
class WebService;
}

namespace Vellum {
namespace MobileApp {
class MobileApp;
}

namespace MobileService {

// The service's record of one legacy device by serial. Its driver object is replaced when the
// device re-enumerates (a reboot during a firmware update), while this object and all that
// hold it stay. It runs the boot wait and reports the device's connection to the client.
class ConnectedDevice : public std::enable_shared_from_this<ConnectedDevice> {
public:
    // How long waitForDeviceRestart waits for the device; the clock of the boot timer.
    struct Timing {
        std::chrono::milliseconds restartWait{300000};
        Timer::Clock clock;
        // Firmware update: how long a device must have been back after each restart (into the
        // loader, after a reset, after an application start), and the pause after a refused
        // upload start.
        std::chrono::milliseconds loaderBootDelay{10000};
        std::chrono::milliseconds resetBootDelay{20000};
        std::chrono::milliseconds startAppBootDelay{10000};
        std::chrono::milliseconds uploadRetryPause{2000};
    };

    // `app` is not owned and must outlive this object. The device's web service is made for
    // the key and the type; without them it has no base URL and reaches nothing.
    explicit ConnectedDevice(MobileApp::MobileApp* app);
    ConnectedDevice(MobileApp::MobileApp* app, Timing timing);
    ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                    Ravenmark::ServiceType serviceType);
    ConnectedDevice(MobileApp::MobileApp* app, const std::string& appKey,
                    Ravenmark::ServiceType serviceType, Timing timing);
    virtual ~ConnectedDevice();

    ConnectedDevice(const ConnectedDevice&) = delete;
    ConnectedDevice& operator=(const ConnectedDevice&) = delete;

    virtual std::shared_ptr<EndDevice> getDevice();
    // An empty device marks the device missing.
    void setDevice(std::shared_ptr<EndDevice> device);

    // Before a restart command: the device counts as missing and awaited; false when the
    // command failed.
    void setWaitForDevice(bool wait);
    bool waitForDeviceBoot();
    void restartBootTimer();
    // Polled by the service while the device sits in its boot queue: true once the device is
    // back, has been so for the boot delay and answers; that releases waitForDeviceRestart.
    bool isBootReady();
    // Blocks until isBootReady found the device booted (true) or the restart wait passed
    // (false); the boot delay is in seconds.
    bool waitForDeviceRestart(float bootDelay);
    // The boot delay of the latest boot wait, in seconds.
    float getBootDelay();

    // Reports the device to the client as connected or gone; connecting also refreshes the log
    // library's record of it.
    void setConnected(bool connected);

    virtual boost::property_tree::ptree loadEventLog();
    void showMSyncOnDevice(bool show);

    std::shared_ptr<Tether::WebService> getWebService() const { return mWebService; }

    static SyncResultCode translateDeviceResult(DeviceResult result);

    // Writes a KFI image to the device, its settings kept when `backupRestore` asks; blocks
    // for the whole update and reports progress and one end to the client. 200 when done,
    // 404 without a driver object, 500 for any failure.
    virtual int updateFirmware(const std::string& file, bool backupRestore);

protected:
    // Runs one task of the firmware update on the updating thread.
    virtual int runUpdateTask(Task::DeviceTask& task);

private:
    struct UpdateState;
    int runUpdate(UpdateState& state);
    int finishUpdate(UpdateState& state, int code, const std::string& message);
    void reportProgress(int percent, const std::string& serial);
    bool backupSettings(UpdateState& state);
    // Brings the device into its update loader; false when the update ended.
    bool enterLoader(UpdateState& state);
    bool transferImage(UpdateState& state);
    bool restartIntoApplication(UpdateState& state, bool startApp);
    bool restoreAfterUpdate(UpdateState& state);

    std::shared_ptr<EndDevice> mDevice;
    std::mutex mBootMutex;
    std::mutex mDeviceMutex;
    bool mWaitForDevice = false;
    bool mDeviceMissing = true;
    // Set by isBootReady during a boot wait, so a wake-up for any other cause is not taken
    // for the device's return.
    bool mBooted = false;
    Timer mBootTimer;
    float mBootDelay = 20.0f;
    std::condition_variable mBootCondition;
    MobileApp::MobileApp* mApp;
    std::shared_ptr<Tether::WebService> mWebService;
    std::chrono::milliseconds mRestartWait;
    Timing mTiming;
    std::mutex mUpdateMutex;
    std::mutex mTransferMutex;
    int mProgress = 0;
};

}  // namespace MobileService
}  // namespace Vellum
