#pragma once

#include "core/common/Singleton.h"
#include "legacy/parley/base/PortInfo.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Parley {

class IPort;
class PortHost;

// Owns the port hosts and the opened ports. Every operation holds one recursive lock, so the
// hosts that other call paths add or remove never change under a discovery pass, and the
// lost-port callback may call back in.
class PortManager : public Util::Singleton<PortManager> {
public:
    struct OpenPort {
        std::shared_ptr<PortInfo> info;
        std::shared_ptr<IPort> port;
    };
    using LostPortCallback = void (*)(const std::shared_ptr<IPort>& port, void* user);
    // The catalogue's port rule that recognises a description, stored into it when one does.
    // Installed by the device matcher, which stands above this library.
    using PortMatcher = std::function<bool(const PortInfo& port, std::shared_ptr<MatchPort>& rule)>;
    using PortList = std::vector<std::shared_ptr<IPort>>;

    static PortManager* appInstance() { return instance(); }

    // "HID", "SERIAL", "NETWORK", "NETWORK_SERVER", "PROXY", "BLE_CENTRAL", "BLE_PERIPHERAL",
    // "BLE", case-sensitive; 0 for any other name.
    static PortType portHostNameToType(const std::string& name);
    // A new host of the kind; none for kinds this system has no host for.
    static std::shared_ptr<PortHost> createPortHost(PortType type);

    void addPortHost(PortType type);
    void addPortHost(const std::string& name);
    void addPortHost(std::shared_ptr<PortHost> host);
    std::shared_ptr<PortHost> getPortHost(PortType type);
    std::shared_ptr<PortHost> getPortHost(const std::string& name);
    void removePortHost(const std::shared_ptr<PortHost>& host);
    void removePortHost(PortType type);

    bool hasPortInfo(const PortInfo* info);
    std::shared_ptr<IPort> openPort(const std::shared_ptr<PortInfo>& info);
    void removeOpenPort(const std::shared_ptr<IPort>& port);
    void closePort(const std::shared_ptr<IPort>& port);
    void closePort(IPort* port);
    // The lost-port callback runs for each port before it is closed.
    void closePorts(const PortList& ports);
    void closeAllPorts();

    void getAvailablePorts(PortInfoArray& ports);
    PortInfoArray filterDiscoveredPorts(const PortInfoArray& ports);
    PortInfoArray filterExistingPorts(const PortInfoArray& ports);
    PortList filterRemovedPorts(const PortInfoArray& existing);
    // The discovery pass: reports and closes the ports that have gone, opens the new ones and
    // returns them.
    PortList getNewPortsAndCleanup();
    void callLostPortCallback(const std::shared_ptr<IPort>& port);
    bool isEventingSupported();
    // Closes every port, drops every host, forgets the callback.
    void reset();

    void setPortMatcher(PortMatcher matcher);
    void setLostPortCallback(LostPortCallback callback, void* user);
    std::size_t getOpenPortCount();

    // Written by the device manager when it starts; `reset` clears them.
    LostPortCallback mLostPortCallback = nullptr;
    void* mpLostPortUserData = nullptr;

private:
    friend class Util::Singleton<PortManager>;
    PortManager() = default;

    std::shared_ptr<PortHost> hostForType(PortType type);
    // Whether an open port's description equals it (the open one on the left).
    bool isOpen(const PortInfo& info) const;

    std::recursive_mutex mLock;
    std::vector<std::shared_ptr<PortHost>> mPortHosts;
    std::list<std::shared_ptr<OpenPort>> mOpenPorts;
    PortMatcher mPortMatcher;
};

}  // namespace Parley
