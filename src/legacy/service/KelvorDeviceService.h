#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/service/SyncResult.h"
#include "legacy/webservice/ServiceType.h"

namespace Tether {
class WebService;
}

namespace Vellum {
namespace MobileApp {
class MobileApp;
}

namespace MobileService {

class ConnectedDevice;

// The legacy device service as its clients see it. An empty serial means the current device;
// a serial beginning with 'P' also finds a device stored as "#" followed by it.
class KelvorDeviceService {
public:
    // A service on the foundation's directories (or the data and configuration directories
    // given, with no temporary one), initialised with the client and the web-service backend
    // and reporting devices; null when it does not start.
    static std::unique_ptr<KelvorDeviceService> create(MobileApp::MobileApp* client,
                                                       const std::string& appKey,
                                                       Ravenmark::ServiceType serviceType);
    static std::unique_ptr<KelvorDeviceService> create(MobileApp::MobileApp* client,
                                                       const std::string& appKey,
                                                       const std::string& dataDirectory,
                                                       const std::string& configDirectory,
                                                       Ravenmark::ServiceType serviceType);

    virtual ~KelvorDeviceService() = default;

    virtual std::string getVellumVersion() = 0;
    virtual std::string getVellumBuildDate() = 0;
    virtual std::uint8_t getBatteryLevel(const std::string& serial) = 0;
    virtual bool getLogBook(std::string& out, const std::string& serial) = 0;
    virtual bool isFirmwareUpdateAvailable(const std::string& serial, bool forced) = 0;
    virtual SyncResultCode updateFirmware(bool check, const std::string& serial,
                                          const std::string& uri, bool start) = 0;
    virtual std::vector<std::string> getConnectedDevices() = 0;
    virtual bool getConnectedDeviceInfo(std::string& out, const std::string& serial) = 0;
    virtual std::string getCurrentDeviceSerial() = 0;
    virtual bool setCurrentDevice(const std::string& serial) = 0;
    virtual bool isNewSgeeAvailable(const std::string& serial, std::string& gpsFile,
                                    std::string& glonassFile) = 0;
    virtual SyncResult updateSGEE(const std::string& serial, const std::string& gpsFile,
                                  const std::string& glonassFile) = 0;
    virtual int updateFirmware(const std::string& serial, const std::string& file,
                               bool backupRestore) = 0;
    virtual std::shared_ptr<ConnectedDevice> getConnectedDevice(
        const std::string& serial) const = 0;
    virtual std::shared_ptr<Tether::WebService> getWebService() = 0;
    // setBackend, then init with the client.
    virtual bool init(MobileApp::MobileApp* client, const std::string& appKey,
                      Ravenmark::ServiceType serviceType) = 0;
    virtual bool init(MobileApp::MobileApp* client) = 0;
    virtual bool init(std::shared_ptr<MobileApp::MobileApp> client) = 0;
    virtual bool isInit() = 0;
    virtual void enableConnections() = 0;
    virtual std::weak_ptr<MobileApp::MobileApp> getClient() = 0;
    // The web service of the service and of the devices connected from now on.
    virtual void setBackend(const std::string& appKey, Ravenmark::ServiceType serviceType) = 0;
    virtual void startUpdateFirmware(bool check, const std::string& serial, const std::string& uri,
                                     bool start) = 0;
    virtual boost::property_tree::ptree getConnectedDeviceInfo(const std::string& serial) = 0;
};

}  // namespace MobileService
}  // namespace Vellum
