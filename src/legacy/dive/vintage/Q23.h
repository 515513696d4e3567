#pragma once

#include <memory>
#include <string>

#include "legacy/dive/vintage/FirstGenQm.h"

namespace Parley {
class ProtocolHost;
}

// The Q23: the first generation's log header and alarms, the dive history.
class Q23 : public FirstGenQm {
public:
    using FirstGenQm::FirstGenQm;
    ~Q23() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    std::string getDeviceFamily() override;
    const configM* GetDeviceConfig() const override;
};
