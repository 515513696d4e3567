#pragma once

#include "resources/legacy/LegacyDeviceAccess.h"

#include <memory>
#include <string>

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}

// The node "Access" below "LegacyDevice": a legacy device's battery level, information, state
// and software version, answered from the legacy device service for the paths a middleware
// device answers itself.
class LegacyDeviceResources : public LegacyDeviceAccess {
public:
    LegacyDeviceResources(std::shared_ptr<MobileService::KelvorDeviceServiceImplementation> service,
                          const KDX::Server* server);
    ~LegacyDeviceResources() override;

protected:
    KDX::Response getPath(const std::string& serial, const std::string& path,
                          const ltjson::Json& body) override;
    KDX::Response putPath(const std::string& serial, const std::string& path,
                          const ltjson::Json& body) override;

private:
    KDX::Response getBatteryLevel(const std::string& serial, const char* key);
    KDX::Response getDeviceInfo(const std::string& serial);
    KDX::Response getInfo(const std::string& serial);
    KDX::Response getState(const std::string& serial);
    KDX::Response getSoftwareVersion(const std::string& serial);
    // The device information as JSON; an error answer when there is none.
    KDX::Response readDeviceInfo(const std::string& serial, ltjson::Json& info);

    std::shared_ptr<MobileService::KelvorDeviceServiceImplementation> mService;
};

}  // namespace Vellum
