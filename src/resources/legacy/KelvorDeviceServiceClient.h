#pragma once

#include "core/kdx/FirmwareListenerRegistry.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "legacy/service/MobileApp.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {

class DeviceListener;
class FirmwareListener;

// The resource server's client of the legacy device service: passes legacy devices that
// connect or go to the device listeners and firmware update reports to the firmware
// listeners, each list in the order it was appended, skipping listeners that are gone.
// Listeners may be appended while reports come (the firmware node registers after the
// service accepts devices); they are called outside the lock, and one that throws is logged
// and passed over so that the others still hear the report.
class KelvorDeviceServiceClient : public Vellum::MobileApp::MobileApp,
                                  public FirmwareUpdateReport,
                                  public FirmwareListenerRegistry {
public:
    std::string getAppName() override;
    std::string getAppVersion() override;
    void deviceConnectingSoon(const std::string& name, const std::string& serial,
                              const std::string& visibleSerial) override;
    // Passes the serial unchanged, with empty model and hardware version.
    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& swVersion, const std::vector<std::string>& unused,
                         const std::string& visibleSerial) override;
    // Passes the serial without its "#"; always true.
    bool deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& model, const std::string& hwVersion,
                         const std::string& swVersion, const std::string& visibleSerial) override;
    void deviceDisconnected(const std::string& serial, const std::string& visibleSerial) override;
    bool receivedRequest(bool flag, const std::string& request, std::string& answer,
                         const std::string& extra) override;
    void firmwareUpdateProgress(int percent, const std::string& serial) override;
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& text) override;

    void appendDeviceListener(std::weak_ptr<DeviceListener> listener);
    void appendFirmwareListener(std::weak_ptr<FirmwareListener> listener) override;

private:
    template <class Listener, class Call>
    void callEach(const std::vector<std::weak_ptr<Listener>>& listeners, const char* operation,
                  const Call& call);

    std::mutex mMutex;
    std::vector<std::weak_ptr<DeviceListener>> mDeviceListeners;
    std::vector<std::weak_ptr<FirmwareListener>> mFirmwareListeners;
};

}  // namespace KDX
