#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "legacy/device/acw/AcwEndDevice.h"
#include "legacy/dive/base/DiveAbs.h"

// The base of the ACW dive computers, beside the CSP family's DiveAbs: the model's static
// configuration and an image the size of the EEPROM that the family never fills (profiles and
// settings are read from the device with their own commands).
class DiveAcwAbs : public AcwEndDevice {
public:
    using configM = DiveAbs::configM;

    static constexpr std::uint32_t kImageSize = 8192;
    static constexpr std::uint32_t kSpareSize = 96;

    explicit DiveAcwAbs(std::shared_ptr<Parley::AcwHost> host);
    DiveAcwAbs(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache);
    DiveAcwAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host);

    // Copies the image (as much of it as the source's configuration names), the spare block,
    // the serial text and the version.
    virtual DiveAcwAbs& operator=(const DiveAcwAbs& other);
    // The same through the ACW device's slot; the other must be a driver of this family
    // (std::bad_cast otherwise).
    DiveAcwAbs& operator=(const AcwEndDevice& other) override;
    virtual const configM* GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const;
    virtual std::string GetDeviceVersion() const;
    virtual std::uint8_t* GetMemoryPointer();
    virtual void SetVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);

    // There is no memory dump to take the image from.
    DeviceResult loadEeprom() { return DEVICE_RESULT_OK; }
    void loadExerciseLogsDump() {}

protected:
    std::array<std::uint8_t, kImageSize> mMemoryImage{};
    std::array<std::uint8_t, kSpareSize> mSpare{};
    std::string mSerialNumber;
    std::uint8_t mVersion[3] = {0, 0, 0};
    // The profile reads and downloads of one device run one at a time: the profile list and
    // the device's end-of-profiles state are shared by them.
    mutable std::recursive_mutex mProfileLock;
};
