#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/base/DiveAbs.h"

// The base of the QM-upgrade dive computers: a DiveAbs whose models supply their configuration
// and log headers. The family answers isValid itself: the catalogue's host match already
// refuses a computer whose query failed (its name stays empty).
class QmUpgradeDevice : public DiveAbs {
public:
    explicit QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host);
    QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    QmUpgradeDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    ~QmUpgradeDevice() override;

    bool isValid() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    unsigned getRamSize() override;
    unsigned getEepromSize() override;
    // The logbook's store of new logs.
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    // Whole degrees, where the base form reads half degrees.
    std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                DiveLog& log) const override;

protected:
    // Every model's memory, RAM and EEPROM alike.
    static constexpr unsigned kMemorySize = 65536;

    // The 26 alarm ids every model knows; the QM adds two.
    static const std::vector<std::int32_t>& familyAlarms();
};
