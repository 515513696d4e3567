#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace Parley {
class ProtocolHost;
}

// The Q23n model (also made for the catalogue name KraitVanta): its gas-change block
// depends on the version of the log's header, which the header parse notes.
class Q23nDevice : public QmUpgradeDevice {
public:
    using QmUpgradeDevice::QmUpgradeDevice;
    ~Q23nDevice() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    std::string getDeviceFamily() override;
    const configM* GetDeviceConfig() const override;
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;
    std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) const override;

protected:
    QmGasList::Layout gasLayout() const override;

private:
    // Whether the log being parsed has the version-2 header: set by ParseLogHeader, read by
    // ParseGasChange.
    bool mVersion2 = false;
};
