#pragma once

#include "core/common/Singleton.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class EndDevice;

namespace Parley {
class IPort;
class MatchDevice;
class MatchPort;
class PortInfo;
}  // namespace Parley

// Reads the device catalogue once and answers, for the device manager's worker, whether a
// discovered port is one the catalogue knows and which device is behind an opened port.
// Filled before the worker starts and emptied after it stopped, so it has no lock.
class DeviceMatcher : public Util::Singleton<DeviceMatcher> {
public:
    // The vendor id of the catalogue's HID entries when the settings give none.
    static constexpr std::uint16_t kDefaultUsbVendorId = 0x4b56;

    static DeviceMatcher* appInstance() { return instance(); }

    // Keeps the document's "devices" (a document without it throws), registers the port hosts
    // the entries name, builds the rules and hands the HID rules to the USB driver factory.
    void init(const boost::property_tree::ptree& document);
    void init(std::istream& stream);
    void init(const std::string& path);

    void addPortHosts();
    void createDeviceMatches();
    bool createPortMatch(const boost::property_tree::ptree& device);

    // The first port rule that recognises the port, handed out with the port's own tree.
    bool matchPort(const Parley::PortInfo& port, std::shared_ptr<Parley::MatchPort>& rule) const;
    // Tries the catalogue entries that fit the port, in catalogue order, and keeps the first
    // device that confirms it is the one; none when no entry does.
    std::shared_ptr<EndDevice> getDevice(const std::shared_ptr<Parley::IPort>& port);
    void reset();

    // The setting "usbVendorId" (decimal or 0x-hex), or the default.
    static std::uint16_t usbVendorId();

    const std::vector<std::shared_ptr<Parley::MatchPort>>& getPortMatches() const {
        return mPortMatches;
    }
    const std::vector<std::shared_ptr<Parley::MatchDevice>>& getDeviceMatches() const {
        return mDeviceMatches;
    }

private:
    friend class Util::Singleton<DeviceMatcher>;
    DeviceMatcher() = default;

    boost::property_tree::ptree mDevices;
    std::vector<std::shared_ptr<Parley::MatchDevice>> mDeviceMatches;
    std::vector<std::shared_ptr<Parley::MatchPort>> mPortMatches;
};
