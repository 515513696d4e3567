#pragma once

#include <memory>
#include <string>

#include "legacy/dive/qm/Q22nDevice.h"

// A Q22n under its own name: identity and configuration differ, everything else is the Q22n's.
class Q22rDevice : public Q22nDevice {
public:
    using Q22nDevice::Q22nDevice;
    ~Q22rDevice() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    std::string getDeviceFamily() override;
    const configM* GetDeviceConfig() const override;
};
