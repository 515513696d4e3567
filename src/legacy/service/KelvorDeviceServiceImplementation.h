#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/DeviceServiceBase.h"
#include "legacy/service/KelvorDeviceService.h"
#include "legacy/service/LogbookProvider.h"
#include "legacy/webservice/ServiceCode.h"

namespace Vellum {
namespace MobileService {

// The one legacy device service: keeps the connected legacy devices by serial, a current
// device and a queue of devices rebooting, and reports them to its client from a thread of its
// own. The device manager's found and lost callbacks feed it once connections are enabled.
class KelvorDeviceServiceImplementation : public KelvorDeviceService,
                                          public LogbookProvider,
                                          public DeviceServiceBase {
public:
    // The directories the foundation holds.
    KelvorDeviceServiceImplementation();
    KelvorDeviceServiceImplementation(const boost::filesystem::path& dataDirectory,
                                      const boost::filesystem::path& configDirectory,
                                      const boost::filesystem::path& tmpDirectory);
    ~KelvorDeviceServiceImplementation() override;

    // KelvorDeviceService::create with all three directories.
    static std::unique_ptr<KelvorDeviceServiceImplementation> createImpl(
        MobileApp::MobileApp* client, const std::string& appKey,
        const boost::filesystem::path& dataDirectory,
        const boost::filesystem::path& configDirectory, const boost::filesystem::path& tmpDirectory,
        Ravenmark::ServiceType serviceType);

    KelvorDeviceServiceImplementation(const KelvorDeviceServiceImplementation&) = delete;
    KelvorDeviceServiceImplementation& operator=(const KelvorDeviceServiceImplementation&) = delete;

    // The restart wait and boot clock of the devices made from now on; before init.
    void setDeviceTiming(ConnectedDevice::Timing timing);

    std::string getVellumVersion() override;
    std::string getVellumBuildDate() override;
    std::uint8_t getBatteryLevel(const std::string& serial) override;
    bool getLogBook(std::string& out, const std::string& serial) override;
    bool isFirmwareUpdateAvailable(const std::string& serial, bool forced) override;
    SyncResultCode updateFirmware(bool check, const std::string& serial, const std::string& uri,
                                  bool start) override;
    std::vector<std::string> getConnectedDevices() override;
    bool getConnectedDeviceInfo(std::string& out, const std::string& serial) override;
    std::string getCurrentDeviceSerial() override;
    bool setCurrentDevice(const std::string& serial) override;
    bool isNewSgeeAvailable(const std::string& serial, std::string& gpsFile,
                            std::string& glonassFile) override;
    SyncResult updateSGEE(const std::string& serial, const std::string& gpsFile,
                          const std::string& glonassFile) override;
    int updateFirmware(const std::string& serial, const std::string& file,
                       bool backupRestore) override;
    std::shared_ptr<ConnectedDevice> getConnectedDevice(const std::string& serial) const override;
    std::shared_ptr<Tether::WebService> getWebService() override;
    bool init(MobileApp::MobileApp* client, const std::string& appKey,
              Ravenmark::ServiceType serviceType) override;
    // Sets the paths, starts the legacy library, installs the device manager's callbacks and
    // starts the service thread. False when the library fails to start or the service already
    // runs.
    bool init(MobileApp::MobileApp* client) override;
    // The same, the service keeping the client alive.
    bool init(std::shared_ptr<MobileApp::MobileApp> client) override;
    bool isInit() override;
    // Starts the device manager: from then on devices are found and lost.
    void enableConnections() override;
    // Stops the device manager's thread: no device is found or lost from then on, so nothing
    // reaches the client. At a stop, before whatever the client reports to goes.
    void disableConnections();
    // At a stop: a task waiting on a watch's answer fails at once instead of running through
    // its time-outs and retries, so the threads that run it can be joined promptly.
    void closeDeviceLinks();
    // At a stop: every firmware update's wait (for the device's restart, between upload
    // tries) ends at once as failed, on the devices connected now and on any connected later,
    // so that the updates end with their errors and their threads can be joined promptly.
    void stopDeviceWaits();
    // At a stop, before whatever the client reports to goes: stops the waits as above, then
    // waits for the updates started here (startUpdateFirmware) to end with their reports.
    void endUpdates();
    // Empty unless init was given a shared client.
    std::weak_ptr<MobileApp::MobileApp> getClient() override;
    void setBackend(const std::string& appKey, Ravenmark::ServiceType serviceType) override;
    void startUpdateFirmware(bool check, const std::string& serial, const std::string& uri,
                             bool start) override;
    boost::property_tree::ptree getConnectedDeviceInfo(const std::string& serial) override;

    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override;

    // Status numbers of device and web-service results: success, a lost device and the web
    // service's own 401 and 503 pass; any other is a failure.
    static SyncResultCode translateDeviceResult(DeviceResult result);
    static SyncResultCode translateWebServiceResult(Tether::ServiceCode code);

    bool initLogbook(const std::string& serial, LogbookListener& listener) override;
    DeviceResult getLogbook(const std::string& serial, const ltjson::Json& parameters,
                            std::string& out) override;
    DeviceResult getLogEntry(const std::string& serial, std::uint32_t logId, std::ostream& out,
                             std::ostream* second) override;
    DeviceResult getSyncedState(const std::string& serial, std::uint32_t logId,
                                bool& synced) override;
    DeviceResult putSyncedState(const std::string& serial, std::uint32_t logId,
                                bool synced) override;
    DeviceResult putAllSynced(const std::string& serial) override;

    // The device manager's callbacks; `user` is the service.
    static void deviceFoundCB(void* user, std::shared_ptr<EndDevice> device);
    static void deviceLostCB(void* user, std::shared_ptr<EndDevice> device);

private:
    // The end device of a logbook operation, logging what is missing under the operation's
    // name.
    std::shared_ptr<EndDevice> logbookDevice(const char* operation,
                                             const std::string& serial) const;
    void deviceFound(const std::shared_ptr<EndDevice>& device);
    void deviceLost(const std::shared_ptr<EndDevice>& device);
    void runThread();
    // "Model", "HwVersion" and "Descriptors.SwVersion" of the log library's record; "" each
    // when missing.
    void storedVersions(const std::string& serial, std::string& model, std::string& hardware,
                        std::string& software) const;
    void processNewDevices();
    void wake();

    void setCurrentDevice(const std::shared_ptr<ConnectedDevice>& device);
    void clearCurrentDevice();
    void addConnectedDevice(const std::string& serial,
                            const std::shared_ptr<ConnectedDevice>& device);
    void removeConnectedDevice(const std::string& serial);

    std::map<std::string, std::shared_ptr<ConnectedDevice>> mDeviceMap;
    mutable std::mutex mDeviceMapMutex;
    // Set by stopDeviceWaits, under the map's lock.
    bool mDeviceWaitsStopped = false;
    std::queue<std::shared_ptr<ConnectedDevice>> mBootDevices;
    std::mutex mBootDevicesMutex;
    mutable std::mutex mDefaultSerialMutex;
    std::string mDefaultSerial;
    std::atomic<bool> mInitialized{false};
    MobileApp::MobileApp* mpClient = nullptr;
    std::shared_ptr<MobileApp::MobileApp> mOwnedClient;
    // The backend may be set while devices are found on the device manager's thread.
    mutable std::mutex mBackendMutex;
    std::shared_ptr<Tether::WebService> mWebService;
    std::string mAppKey;
    Ravenmark::ServiceType mServiceType = Ravenmark::UNKNOWN;
    boost::filesystem::path mDataDirectory;
    boost::filesystem::path mConfigDirectory;
    boost::filesystem::path mTmpDirectory;
    // Also orders a loss after the processing of a device found before it.
    std::mutex mNewDevicesMutex;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;
    bool mWake = false;
    std::queue<std::shared_ptr<ConnectedDevice>> mNewDevices;
    ConnectedDevice::Timing mDeviceTiming;
    std::mutex mUpdateThreadsMutex;
    std::vector<std::thread> mUpdateThreads;
};

}  // namespace MobileService
}  // namespace Vellum
