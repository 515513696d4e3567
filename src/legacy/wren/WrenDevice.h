#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/common/Json.h"
#include "legacy/wren/WrenDeviceBase.h"

namespace Parley {
class ProtocolHost;
}

// The driver of Wren watches with current firmware, made for the catalogue type "Wren". Built
// without a host it never talks to a watch and only lends its image builders.
class WrenDevice : public WrenDeviceBase {
public:
    static constexpr const char* kClassName = "WrenDevice";
    // Satellite ephemeris: at most this many bytes at this address; more is cut.
    static constexpr std::uint32_t kSgeeAddress = 460000;
    static constexpr std::uint32_t kSgeeMaxLength = 160000;
    // A busy watch answers RETRY: that many answers are waited out, each this long.
    static constexpr std::uint32_t kSgeeRetryAnswers = 5;
    static constexpr std::uint32_t kSgeeRetryDelay = 5000;

    WrenDevice() = default;
    explicit WrenDevice(std::shared_ptr<Parley::NspHost> host);
    WrenDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    WrenDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~WrenDevice() override;

    // Only an NSP host carries the watch; any other gives none. The cache form, the one the
    // catalogue registers, queries the watch all the same.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    using WrenDeviceBase::loadSettings;
    using WrenDeviceBase::saveSettings;

    std::string getClassName() override;
    // Not served by this driver yet: settings and the whole-device load and save.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override;
};

// Moves the member under `from` to `to`, replacing what is there; nothing happens when there is
// no such member or the keys are the same.
void renameKey(std::unordered_map<std::string, ltjson::Json>& object, const std::string& from,
               const std::string& to);
