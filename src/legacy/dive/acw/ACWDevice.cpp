/*
 * Builds ACW dive computer objects on a matching host, names them by model and hands their memory
 * and profile reads to the base class. Each constructor copies the model byte out of the hardware
 * version into mModel. start() looks the same byte up for the names and then clears the version,
 * so from then on mModel is what the profile decoding relies on.
 */
#include "legacy/dive/acw/ACWDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/AcwHost.h"

namespace {

constexpr unsigned kRamSize = 32768;
constexpr unsigned kEepromSize = 8192;

const DiveAcwAbs::configM kConfig = {"ACW", 8192, 37, 113, 32366, 27, 0};

struct Model {
    std::uint8_t byte;
    const char* name;
    const char* friendlyName;
};

// The byte is the major number of the hardware version, and start() takes the first row that
// matches.
const Model kModels[] = {
    {1, "Mantis", "Kelvor WARDEN"}, {2, "R7", "Kelvor R7"},        {3, "Hornet", "Kelvor HORNET 2"},
    {4, "Midge", "Kelvor MIDGE"},   {5, "Q21", "Kelvor Q21"},      {10, "Krait", "Kelvor Krait"},
    {11, "Tigon", "Kelvor TIGON"},  {12, "Mamba", "Kelvor MAMBA"}, {13, "Skink", "Kelvor SKINK"},
    {22, "Plink", "Kelvor PLINK"},
};

// The cast gives null for a null host as well as for one of another type; both create functions
// turn that into a null device.
std::shared_ptr<Parley::AcwHost> acwHostOf(const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto acw = std::dynamic_pointer_cast<Parley::AcwHost>(host);
    if (!acw) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "ACWDevice::create: Invalid protocol, expected AcwHost");
    }
    return acw;
}

}  // namespace

ACWDevice::ACWDevice(std::shared_ptr<Parley::AcwHost> host) : DiveAcwAbs(std::move(host)) {
    // Copied now because start() resets hwVersion, while fillProfile still needs the model to
    // choose the dive mode.
    mModel = info().hwVersion.major;
}

ACWDevice::ACWDevice(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache)
    : DiveAcwAbs(std::move(host), cache) {
    mModel = info().hwVersion.major;
}

ACWDevice::ACWDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host)
    : DiveAcwAbs(info, std::move(host)) {
    // The parameter hides the member function of the same name, hence this->.
    mModel = this->info().hwVersion.major;
}

ACWDevice::~ACWDevice() = default;

std::unique_ptr<EndDevice> ACWDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache) {
    std::shared_ptr<Parley::AcwHost> acw = acwHostOf(host);
    if (!acw) return nullptr;
    return std::make_unique<ACWDevice>(std::move(acw), cache);
}

std::unique_ptr<EndDevice> ACWDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host) {
    std::shared_ptr<Parley::AcwHost> acw = acwHostOf(host);
    if (!acw) return nullptr;
    return std::make_unique<ACWDevice>(std::move(acw));
}

void ACWDevice::start() {
    // Copied before the version is cleared below. A byte without a row in the table leaves both
    // names as they were.
    const std::uint8_t model = info().hwVersion.major;
    for (const Model& m : kModels) {
        if (m.byte != model) continue;
        setName(m.name);
        setFriendlyName(m.friendlyName);
        break;
    }
    std::lock_guard<std::mutex> guard(mInfoLock);
    mInfo.hwVersion = NspVersion();
    mNamedByDriver = true;
}

std::string ACWDevice::getClassName() { return "ACWDevice"; }

std::string ACWDevice::getDeviceFamily() { return "ACWDevice"; }

DeviceResult ACWDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length) {
    return AcwEndDevice::readEeprom(address, buffer, length);
}

unsigned ACWDevice::getRamSize() { return kRamSize; }

unsigned ACWDevice::getEepromSize() { return kEepromSize; }

// The qualified call runs AcwEndDevice's version directly. readProfiles calls this once, then
// readNextProfile until the length is 0 or the status reports a failure.
std::uint16_t ACWDevice::readFirstProfile(std::uint8_t* buffer, int& status) {
    return AcwEndDevice::readFirstProfile(buffer, status);
}

std::uint16_t ACWDevice::readNextProfile(std::uint8_t* buffer, int& status) {
    return AcwEndDevice::readNextProfile(buffer, status);
}

const DiveAcwAbs::configM* ACWDevice::GetDeviceConfig() const { return &kConfig; }

bool ACWDevice::ParseAlarm(std::uint16_t, std::uint16_t, boost::property_tree::ptree&) {
    return false;
}
