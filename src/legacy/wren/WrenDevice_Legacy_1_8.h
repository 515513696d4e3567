#pragma once

#include <memory>
#include <string>

#include "legacy/wren/WrenDevice_Legacy_2_0.h"

// Wren watches with firmware 1.6 to 1.8, made for the catalogue type "WrenDevice_Legacy_1_8":
// the 70-byte settings structure; custom modes in the store of message 11 (15 erase, 16 write,
// 17 validate), no rules, and ephemeris over 11/18 and 11/20. The JSON settings road is not
// theirs: it carries the 132-byte structure. Nor is the JSON custom-modes road: it moves the
// custom-modes and apps areas of later firmware, which these watches do not have.
class WrenDevice_Legacy_1_8 : public WrenDevice_Legacy_2_0 {
public:
    static constexpr const char* kClassName = "WrenDevice_Legacy_1_8";

    WrenDevice_Legacy_1_8(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);

    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    using WrenDevice_Legacy_2_0::loadSettings;
    using WrenDevice_Legacy_2_0::saveCustomModes;
    using WrenDevice_Legacy_2_0::saveSettings;

    bool isValid() override;
    std::string getClassName() override;
    // The 70-byte structure's settings road, custom modes carried along.
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& tree) override;
    bool savesKeptCustomModes() const override { return true; }
    // DEVICE_RESULT_NOT_IMPLEMENTED, nothing sent.
    DeviceResult loadSettings(sjson::Object& settings) override;
    DeviceResult saveSettings(const sjson::Object& settings) override;
    // DEVICE_RESULT_NOT_SUPPORTED, nothing sent.
    DeviceResult loadCustomModes(ltjson::Json& modes) override;
    DeviceResult loadApps(ltjson::Json& apps, bool unique) override;
    DeviceResult saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                 std::string& appsChecksum) override;
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override;
    // Erase, write, validate; a failed validation gives DEVICE_RESULT_NOT_VALID_DATA.
    DeviceResult saveCustomModes(const boost::property_tree::ptree& tree) override;
    // The watch has no rule store: nothing is sent.
    DeviceResult saveRules(const boost::property_tree::ptree& rules) override;

protected:
    bool settingsSaveWritesCustomModes() const override { return true; }
    // The settings road of the structure `T` with the store's custom modes carried along: the
    // load adds them when the store converts, the save writes the tree's after the settings,
    // waypoints and routes.
    template <typename T>
    DeviceResult loadSettingsAndModes(boost::property_tree::ptree& tree);
    template <typename T>
    DeviceResult saveSettingsAndModes(const boost::property_tree::ptree& tree);

private:
    DeviceResult refuseJsonCustomModes(const char* operation);
};
