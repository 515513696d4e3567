#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace Parley {
class ProtocolHost;
}

// The Q24z model: one log-header layout, eight mixtures, 26 alarms.
class Q24zDevice : public QmUpgradeDevice {
public:
    using QmUpgradeDevice::QmUpgradeDevice;
    ~Q24zDevice() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    std::string getDeviceFamily() override;
    const configM* GetDeviceConfig() const override;
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;

protected:
    QmGasList::Layout gasLayout() const override;
};
