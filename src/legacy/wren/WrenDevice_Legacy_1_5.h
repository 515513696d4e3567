#pragma once

#include <memory>
#include <string>

#include "legacy/wren/WrenDevice_Legacy_1_8.h"

// Wren watches with firmware 1.1 to 1.5, made for the catalogue type "WrenDevice_Legacy_1_5":
// the 69-byte settings structure and no route store, so nothing is sent for routes.
class WrenDevice_Legacy_1_5 : public WrenDevice_Legacy_1_8 {
public:
    static constexpr const char* kClassName = "WrenDevice_Legacy_1_5";

    WrenDevice_Legacy_1_5(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);

    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    using WrenDevice_Legacy_1_8::loadSettings;
    using WrenDevice_Legacy_1_8::saveRoutes;
    using WrenDevice_Legacy_1_8::saveSettings;

    bool isValid() override;
    std::string getClassName() override;
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    // Answer 0 and send nothing.
    DeviceResult saveRoutes(const boost::property_tree::ptree& routes) override;
    DeviceResult clearRoutes() override;
    // DEVICE_RESULT_NOT_SUPPORTED, nothing sent.
    DeviceResult loadRoutes(ltjson::Json& routes) override;
    DeviceResult saveRoutes(const ltjson::Json& routes, std::string& message) override;
};
