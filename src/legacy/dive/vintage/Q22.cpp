/*
 * Sets one dive computer model apart from its shared base through a factory, fixed names and
 * limits, and two parsing hooks. The header hook passes this object and a Kind to a shared parser,
 * which hands back the result returned here.
 */
#include "legacy/dive/vintage/Q22.h"

#include "legacy/dive/headers/FirstGenLogHeader.h"
#include "legacy/dive/vintage/VintageRecords.h"

Q22::~Q22() = default;

std::unique_ptr<EndDevice> Q22::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                       DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q22");
    if (!csp) return nullptr;
    return std::make_unique<Q22>(std::move(csp), cache);
}

bool Q22::isValid() { return true; }

std::string Q22::getClassName() { return "Q22"; }

std::string Q22::getDeviceFamily() { return "Q22"; }

const DiveAbs::configM* Q22::GetDeviceConfig() const {
    // Built once on the first call, so the returned pointer stays good after the call.
    static const configM config{"Q22", kMemorySize, 35, 400, 32366, 120, 333};
    return &config;
}

std::uint16_t Q22::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, DiveLog& log) {
    return FirstGenLogHeader::ParseLogHeader(*this, FirstGenLogHeader::Kind::Q22, offset, remaining,
                                             log);
}

const CspDiveRecords::FreeDiveLayout* Q22::freeDiveLayout() const {
    return VintageRecords::q22FreeDive();
}
