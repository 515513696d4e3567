#pragma once

#include "legacy/device/nspdevice/NspEndDevice.h"

#include <memory>
#include <string>

namespace Parley {
class ProtocolHost;
}

// A bridge that forwards NSP traffic of either direction: its NSP layer keeps packets of both
// origins, so only packets that carry no origin at all are taken for its own echo.
class DummyBridgeDevice : public NspEndDevice {
public:
    explicit DummyBridgeDevice(std::shared_ptr<Parley::NspHost> host);

    // None when the host is not an NSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);

    bool queryDevice() override { return true; }
    bool isValid() override { return true; }
    bool canMatchDevice() override { return true; }
    bool matchDevice() override { return true; }
    bool createMatchTree(boost::property_tree::ptree&) override { return false; }
    std::string getClassName() override { return "DummyBridgeDevice"; }
    std::string getDeviceFamily() override { return "Bridge"; }
};
