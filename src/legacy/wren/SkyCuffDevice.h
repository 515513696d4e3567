#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/wren/WrenDeviceBase.h"

namespace Parley {
class ProtocolHost;
}

// The GPS accessory of the Wren family, made for the catalogue type "SkyCuff". Of its settings
// structure only the tones mode counts; its custom modes are one BXml image in a store of its
// own; its exercise logs come from the log file of the external flash.
class SkyCuffDevice : public WrenDeviceBase {
public:
    static constexpr const char* kClassName = "SkyCuffDevice";

    using WrenDeviceBase::WrenDeviceBase;
    ~SkyCuffDevice() override;

    // Only an NSP host carries the accessory; any other gives none.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    // Adds "settings" (the tones mode at "device.audio.tones.tonesmode") and, when the store
    // converts, "custom_modes" to the tree.
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    // Writes a structure of zeros but for the tones mode (the first custom mode's "tonesmode",
    // else the one under "settings"), when the tree carries either; then the tree's custom
    // modes, when it has them.
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    bool savesKeptCustomModes() const override { return true; }
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;
    // "Audio" and six values of the first custom mode. A save leaves every byte of the store
    // but the records of the values it changes, which it rewrites in the bytes read: a save of
    // "Audio" alone, or of values as read, writes no store. A store without a custom mode
    // (empty or not convertible) gives "Audio" alone; a save that carries values of the mode
    // onto it, or values the first mode's records cannot take as given (see
    // SkyCuffModeValues::place), throws RefusedInput naming them before anything is written. A
    // value of the wrong JSON kind throws; a number out of range on a save gives
    // DEVICE_RESULT_INVALID_INPUT; both after the settings were written.
    DeviceResult loadSettings(sjson::Object& settings) override;
    DeviceResult saveSettings(const sjson::Object& settings) override;
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override;

    using WrenDeviceBase::loadCustomModesTree;
    // The service's custom-mode tree into the custom-mode store (erase, write, validate);
    // `asRead`, the store as read, gives back the values the tree does not carry.
    DeviceResult saveCustomModesTree(const boost::property_tree::ptree& tree,
                                     const std::vector<std::uint8_t>& asRead = {});

private:
    // Erases the store, writes `image` and has the accessory validate it.
    DeviceResult writeCustomModesImage(const std::vector<std::uint8_t>& image);
};
