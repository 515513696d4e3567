#pragma once

#include <string>
#include <vector>

namespace Vellum {
namespace MobileApp {

// What the application that hosts the legacy device service implements: the service reports
// devices and firmware updates through it. Called on the service's and the update threads.
class MobileApp {
public:
    virtual ~MobileApp() = default;

    virtual std::string getAppName() = 0;
    virtual std::string getAppVersion() = 0;
    virtual void deviceConnectingSoon(const std::string& name, const std::string& serial,
                                      const std::string& visibleSerial) = 0;
    // Sent only when the long form answers false.
    virtual void deviceConnected(const std::string& name, const std::string& serial,
                                 const std::string& softwareVersion,
                                 const std::vector<std::string>& extra,
                                 const std::string& visibleSerial) = 0;
    // True when the client handled it.
    virtual bool deviceConnected(const std::string& name, const std::string& serial,
                                 const std::string& model, const std::string& hardwareVersion,
                                 const std::string& softwareVersion,
                                 const std::string& visibleSerial) = 0;
    virtual void deviceDisconnected(const std::string& serial,
                                    const std::string& visibleSerial) = 0;
    virtual bool receivedRequest(bool flag, const std::string& request, std::string& reply,
                                 const std::string& extra) = 0;
    virtual void firmwareUpdateProgress(int percent, const std::string& serial) = 0;
    // `result` is a Vellum::FirmwareUpdateResult.
    virtual void firmwareUpdateFinished(int result, const std::string& serial,
                                        const std::string& text) = 0;
};

}  // namespace MobileApp
}  // namespace Vellum
