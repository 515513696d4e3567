#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Singleton.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/EndDevice.h"

namespace Parley {
class MatchDevice;
class ProtocolHost;
}  // namespace Parley

// Makes end devices by the class names of the device catalogue and keeps, per class, the
// catalogue entries that name it. Filled at library start-up and while the catalogue loads,
// before the device manager's worker starts; afterwards only read, so it has no lock.
class DeviceFactory : public Util::Singleton<DeviceFactory> {
public:
    // A new device on the host, or none when the class cannot work on it. The cache holds
    // the identity another class of the same matching call may already have queried.
    using Creator = std::function<std::unique_ptr<EndDevice>(
        const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache)>;

    static DeviceFactory* appInstance() { return instance(); }

    // A name registered twice gets two entries; the first one wins in create.
    void addDeviceClass(const std::string& className, Creator creator);
    // Appends the catalogue entry to the first class of that name; nothing when there is none.
    void addDeviceMatch(const std::string& entryName, const std::string& className,
                        std::shared_ptr<Parley::MatchDevice> match);
    // The device made by the first class whose name equals `className` exactly; none when no
    // class has it or the creator declines.
    std::unique_ptr<EndDevice> create(const std::string& className,
                                      const std::shared_ptr<Parley::ProtocolHost>& host,
                                      DeviceInfoCache& cache) const;
    // "<entry name> (class <class name>)" per catalogue entry: classes in registration order,
    // entries in catalogue order.
    std::vector<std::string> listDrivers() const;
    // The registered class names, in registration order.
    std::vector<std::string> getClassNames() const;
    // Forgets every class and catalogue entry, before a catalogue is loaded afresh.
    void clear() { mClasses.clear(); }

private:
    friend class Util::Singleton<DeviceFactory>;
    DeviceFactory() = default;

    struct DeviceClass {
        std::string className;
        Creator creator;
        std::vector<std::pair<std::string, std::shared_ptr<Parley::MatchDevice>>> matches;
    };

    std::vector<DeviceClass> mClasses;
};
