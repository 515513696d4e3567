/*
 * Keeps the state that ACW drivers share: a memory image, a spare block, the serial text and three
 * version bytes. SetVersion stores the numbers that GetDeviceVersion later formats. Assignment
 * carries this state from one driver to another, but leaves the profile lock and the base class
 * part alone.
 */
#include "legacy/dive/acw/DiveAcwAbs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUnknownSerial = "xxxxxxxx";

}  // namespace

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Parley::AcwHost> host)
    : AcwEndDevice(std::move(host), false), mSerialNumber(kUnknownSerial) {}

DiveAcwAbs::DiveAcwAbs(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache)
    : AcwEndDevice(std::move(host), cache), mSerialNumber(kUnknownSerial) {}

// Unlike the other two constructors, this one leaves the serial text empty.
DiveAcwAbs::DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host)
    : AcwEndDevice(info, std::move(host)) {}

DiveAcwAbs& DiveAcwAbs::operator=(const DiveAcwAbs& other) {
    if (this == &other) return *this;
    const configM* config = other.GetDeviceConfig();
    // A null configuration copies no image bytes, and a memorySize above 8192 is cut to the
    // array's size.
    const std::size_t size =
        std::min<std::size_t>(config ? config->memorySize : 0, mMemoryImage.size());
    std::memcpy(mMemoryImage.data(), other.mMemoryImage.data(), size);
    mSpare = other.mSpare;
    mSerialNumber = other.mSerialNumber;
    std::memcpy(mVersion, other.mVersion, sizeof mVersion);
    return *this;
}

DiveAcwAbs& DiveAcwAbs::operator=(const AcwEndDevice& other) {
    return *this = dynamic_cast<const DiveAcwAbs&>(other);
}

std::string DiveAcwAbs::GetDeviceSerialNumber() const { return mSerialNumber; }

std::string DiveAcwAbs::GetDeviceVersion() const {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", mVersion[0], mVersion[1], mVersion[2]);
    return text;
}

std::uint8_t* DiveAcwAbs::GetMemoryPointer() { return mMemoryImage.data(); }

void DiveAcwAbs::SetVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    mVersion[0] = major;
    mVersion[1] = minor;
    mVersion[2] = patch;
}
