#pragma once

#include <memory>
#include <string>

#include "legacy/wren/WrenDevice.h"

namespace Parley {
class ProtocolHost;
}

// Wren watches with firmware 2.0 to 2.5, made for the catalogue type "WrenDevice_Legacy_2_0":
// the 132-byte settings structure on both roads, and custom-mode groups made on the JSON road.
// The older variants derive from it; none of them keeps data of its own.
class WrenDevice_Legacy_2_0 : public WrenDevice {
public:
    static constexpr const char* kClassName = "WrenDevice_Legacy_2_0";

    WrenDevice_Legacy_2_0(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);

    // Only an NSP host carries the watch; any other gives none. The version is not tested
    // here: the catalogue chose the class, isValid checks it.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    using WrenDevice::loadSettings;
    using WrenDevice::saveSettings;

    // True when the watch's software major and minor fall in the class's range.
    bool isValid() override;
    std::string getClassName() override;
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    // These watches have no sport-mode groups: one group is made for every custom mode.
    DeviceResult loadCustomModes(ltjson::Json& modes) override;
    DeviceResult loadSettings(sjson::Object& settings) override;
    DeviceResult saveSettings(const sjson::Object& settings) override;

protected:
    // The NSP host of a factory's host, or none (logged with the creating class's name).
    static std::shared_ptr<Parley::NspHost> nspHostFor(
        const std::shared_ptr<Parley::ProtocolHost>& host, const char* className);
    // The validity test of the variants: software `major` with a minor in [minMinor, maxMinor].
    bool hasVersion(int major, int minMinor, int maxMinor);
    // The tree road over a legacy structure (Legacy_2_0/1_8/1_5_SettingsSet): no KFL road,
    // the structure always goes whole over 11/0 and 11/1.
    template <typename T>
    DeviceResult loadLegacySettings(boost::property_tree::ptree& tree);
    template <typename T>
    DeviceResult saveLegacySettings(const boost::property_tree::ptree& tree);
    // The answer of the Tarn base to the JSON settings operations, for variants whose watches
    // keep a structure smaller than this road's.
    DeviceResult refuseJsonSettings(const char* operation);
};
