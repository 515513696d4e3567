#pragma once

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/Timer.h"
#include "legacy/device/base/DeviceResult.h"
#include "legacy/service/SGEEUpdate.h"
#include "legacy/service/SyncResult.h"
#include "legacy/webservice/ServiceCode.h"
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
    // With a web service made elsewhere (one for an explicit base URL).
    ConnectedDevice(MobileApp::MobileApp* app, std::shared_ptr<Tether::WebService> webService);
    ConnectedDevice(MobileApp::MobileApp* app, std::shared_ptr<Tether::WebService> webService,
                    Timing timing);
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
    // (false); the boot delay is in seconds. False at once after the waits are stopped.
    bool waitForDeviceRestart(float bootDelay);
    // At a stop: every wait of a firmware update (for the device's restart, between upload
    // tries) ends at once as failed, and so does each one begun after, so that the update ends
    // with its error within moments instead of holding the stop for minutes.
    void stopWaits();
    // The boot delay of the latest boot wait, in seconds.
    float getBootDelay();

    // Reports the device to the client as connected or gone, with the serial the watch shows
    // (a third-generation watch's real serial); connecting also refreshes the log library's
    // record of it, except for a third-generation watch, whose driver keeps its own.
    void setConnected(bool connected);

    // A third-generation watch's decoded event log; empty for any other device or none.
    virtual boost::property_tree::ptree loadEventLog();
    void showMSyncOnDevice(bool show);

    // Refreshes the watch's ephemeris of one kind (GPS or GLONASS) when its own is missing or
    // over a day past its start, from this device's web service: 200 when nothing was due or
    // it was written, 500 otherwise. An invalid date in the watch's record throws the date
    // library's range error; the object must be held by a std::shared_ptr.
    SyncResultCode updateSgee(const SGEE::Type& type);
    // GPS, then GLONASS on a watch that takes it.
    SyncResultCode updateSgee();

    std::shared_ptr<Tether::WebService> getWebService() const { return mWebService; }

    static SyncResultCode translateDeviceResult(DeviceResult result);
    // 200 and 401 as they are, any other code 500.
    static SyncResultCode translateWebServiceResult(Tether::ServiceCode code);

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
    // A pause of the update; false, at once, once the waits are stopped.
    bool pause(std::chrono::milliseconds time);

    std::shared_ptr<EndDevice> mDevice;
    std::mutex mBootMutex;
    std::mutex mDeviceMutex;
    bool mWaitForDevice = false;
    bool mDeviceMissing = true;
    // Set by isBootReady during a boot wait, so a wake-up for any other cause is not taken
    // for the device's return.
    bool mBooted = false;
    bool mWaitsStopped = false;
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
