#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

#include "legacy/dive/records/CspDiveRecords.h"
#include "legacy/dive/vintage/SecondGenBig.h"

namespace Parley {
class ProtocolHost;
}

// The second-generation model. Three further dive computers report its name; the model query
// leaves their id in the hardware major, and start() names them by it. Its trees carry the
// name the device object holds.
class Mamba3 : public SecondGenBig {
public:
    using PersonalInfo = CspDiveRecords::PersonalInfo;
    using DiveHistory = CspDiveRecords::DiveHistory;

    static constexpr unsigned kMemorySize = 32768;

    using SecondGenBig::SecondGenBig;
    ~Mamba3() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    // Names the look-alikes by the hardware major (16, 17, 19), then clears that major.
    void start() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    unsigned getRamSize() override;
    unsigned getEepromSize() override;
    const configM* GetDeviceConfig() const override;
    DeviceResult loadDiveLogs() override;

    // As the first generation's, with a free-dive entry of zeros after the history (the
    // device keeps none).
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadHistory(boost::property_tree::ptree& history) override;

    bool getPersonalInfo(PersonalInfo& value);
    bool setPersonalInfo(const PersonalInfo& value);
    bool getDiveHistory(DiveHistory& value);

private:
    CspDiveRecords records();
};
