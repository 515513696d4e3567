/*
 * Drives the Mamba3 and the look-alikes that share its code. create() needs a CSP host; start()
 * then settles the name from the hardware major, and records() passes that name on to the trees.
 * Settings and histories are read through a CspDiveRecords built for each call.
 */
#include "legacy/dive/vintage/Mamba3.h"

#include "legacy/dive/vintage/VintageRecords.h"

Mamba3::~Mamba3() = default;

std::unique_ptr<EndDevice> Mamba3::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                          DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Mamba3");
    if (!csp) return nullptr;
    return std::make_unique<Mamba3>(std::move(csp), cache);
}

// A major of 17 gives "Mamba2", for example, while one outside the three cases keeps the name
// already set. Clearing the major comes after the switch, which needs it; a second call then
// matches no case and leaves the names alone.
void Mamba3::start() {
    switch (mInfo.hwVersion.major) {
        case 16:
            setName("Krait2");
            setFriendlyName("Kelvor Krait 2");
            break;
        case 17:
            setName("Mamba2");
            setFriendlyName("Kelvor Mamba 2");
            break;
        case 19:
            setName("Krait Aero");
            setFriendlyName("Kelvor Krait Aero");
            break;
        default:
            break;
    }
    // The id was only carried there to tell the models apart.
    mInfo.hwVersion.major = 0;
}

std::string Mamba3::getClassName() { return "Mamba3"; }

std::string Mamba3::getDeviceFamily() { return "Mamba3"; }

unsigned Mamba3::getRamSize() { return kMemorySize; }

unsigned Mamba3::getEepromSize() { return kMemorySize; }

const DiveAbs::configM* Mamba3::GetDeviceConfig() const {
    static const configM config{"Mamba3", kMemorySize, 35, 400, 32366, 120, 333};
    return &config;
}

DeviceResult Mamba3::loadDiveLogs() { return loadDevice(); }

CspDiveRecords Mamba3::records() {
    // Takes getName(), not the fixed family, so a tree built after start() carries "Krait2" for
    // major 16 where getDeviceFamily() still says "Mamba3".
    return CspDiveRecords(*this, VintageRecords::layout(6, nullptr), getName());
}

DeviceResult Mamba3::loadSettings(boost::property_tree::ptree& settings) {
    // The layout has no free-dive record, so the flag asks for the entry of zeros in its place.
    return records().loadSettings(settings, true);
}

DeviceResult Mamba3::saveSettings(const boost::property_tree::ptree& settings) {
    return records().saveSettings(settings);
}

DeviceResult Mamba3::loadHistory(boost::property_tree::ptree& history) {
    return records().loadHistory(history);
}

bool Mamba3::getPersonalInfo(PersonalInfo& value) { return records().getPersonalInfo(value); }

bool Mamba3::setPersonalInfo(const PersonalInfo& value) { return records().setPersonalInfo(value); }

bool Mamba3::getDiveHistory(DiveHistory& value) {
    return records().readDiveHistory(value) == DEVICE_RESULT_OK;
}
