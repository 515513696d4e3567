#pragma once

#include <memory>
#include <string>

#include "legacy/dive/vintage/FirstGenQm.h"

namespace Parley {
class ProtocolHost;
}

// The Q22: its own 60-byte log header (dive time in seconds), and a free-dive history. It
// counts as valid also when the device never answered the model query.
class Q22 : public FirstGenQm {
public:
    using FirstGenQm::FirstGenQm;
    ~Q22() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    bool isValid() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    const configM* GetDeviceConfig() const override;
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;

protected:
    const CspDiveRecords::FreeDiveLayout* freeDiveLayout() const override;
};
