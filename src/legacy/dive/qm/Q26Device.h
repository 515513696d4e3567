#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace Parley {
class ProtocolHost;
}

// The QM model: two log-header layouts, closed-circuit dives with diluents, and 28 alarms.
class Q26Device : public QmUpgradeDevice {
public:
    explicit Q26Device(std::shared_ptr<Parley::CspHost> host);
    Q26Device(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    Q26Device(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    ~Q26Device() override;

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
    // The number of a gas in the log's gas list.
    virtual int GasNumber(int mixture, bool diluent, std::uint8_t modeIndex) const;

    // The rebreather's set points; as the family's other record getters and setters.
    bool getSetPoint(SetPoint& value);
    bool setSetPoint(const SetPoint& value);

protected:
    bool hasFreeDiveHistory() const override { return false; }
    QmGasList::Layout gasLayout() const override;
    bool isRebreather() const override;
};
