/*
 * Owns the port hosts and the list of open ports, and runs the discovery pass that keeps the list
 * in step with what the hosts report. getNewPortsAndCleanup collects descriptions from the hosts,
 * compares them with the open ports, closes those that have vanished and opens the new ones, which
 * it returns. A single mutex guards this state. It has to be recursive, because locked methods
 * call one another and the lost-port callback also runs under it.
 */
#include "legacy/parley/ports/PortManager.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/base/PortHost.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/NetworkServerPortHost.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/usb/UsbHidHost.h"
#include "legacy/parley/usb/UsbPort.h"

#include <algorithm>

namespace Parley {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

// The match is case-sensitive, and a name not in the table gives PORT_TYPE_UNKNOWN. A known name
// need not lead to a host: "PROXY" and the BLE names map to types for which createPortHost returns
// null.
PortType PortManager::portHostNameToType(const std::string& name) {
    static const std::pair<const char*, PortType> kNames[] = {
        {"HID", PORT_TYPE_USB_HID},
        {"SERIAL", PORT_TYPE_SERIAL},
        {"NETWORK", PORT_TYPE_NETWORK},
        {"NETWORK_SERVER", PORT_TYPE_NETWORK_SERVER},
        {"PROXY", PORT_TYPE_PROXY},
        {"BLE_CENTRAL", PORT_TYPE_BLE_CENTRAL},
        {"BLE_PERIPHERAL", PORT_TYPE_BLE_PERIPHERAL},
        {"BLE", PORT_TYPE_BLE},
    };
    for (const auto& entry : kNames)
        if (name == entry.first) return entry.second;
    return PORT_TYPE_UNKNOWN;
}

std::shared_ptr<PortHost> PortManager::createPortHost(PortType type) {
    switch (type) {
        case PORT_TYPE_SERIAL:
            return std::make_shared<SerialPortHost>();
        case PORT_TYPE_USB_HID:
            return UsbHidHost::create();
        case PORT_TYPE_NETWORK:
            return std::make_shared<NetworkPortHost>();
        case PORT_TYPE_NETWORK_SERVER:
            return std::make_shared<NetworkServerPortHost>();
        default:
            return nullptr;
    }
}

// Allows one host per type: an unknown type or a repeat is logged and ignored. A type that
// createPortHost cannot build adds nothing either.
void PortManager::addPortHost(PortType type) {
    Guard guard(mLock);
    if (type == PORT_TYPE_UNKNOWN || hostForType(type)) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "PortManager::addPortHost: No port host for type %d", static_cast<int>(type));
        return;
    }
    if (std::shared_ptr<PortHost> host = createPortHost(type))
        mPortHosts.push_back(std::move(host));
}

void PortManager::addPortHost(const std::string& name) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "addPortHost() name: %s", name.c_str());
    addPortHost(portHostNameToType(name));
}

// Takes a ready-made host without checking its type against the others. If two share a type,
// hostForType returns the one added first, so that one serves openPort and closePort.
void PortManager::addPortHost(std::shared_ptr<PortHost> host) {
    if (!host) return;
    Guard guard(mLock);
    mPortHosts.push_back(std::move(host));
}

// Takes no lock itself; the caller must hold mLock.
std::shared_ptr<PortHost> PortManager::hostForType(PortType type) {
    for (const auto& host : mPortHosts)
        if (host->getPortType() == type) return host;
    return nullptr;
}

std::shared_ptr<PortHost> PortManager::getPortHost(PortType type) {
    Guard guard(mLock);
    return hostForType(type);
}

std::shared_ptr<PortHost> PortManager::getPortHost(const std::string& name) {
    return getPortHost(portHostNameToType(name));
}

// Ports opened through the host are not closed here and stay in mOpenPorts. If no other host has
// their type, closePort later only drops them from the list.
void PortManager::removePortHost(const std::shared_ptr<PortHost>& host) {
    Guard guard(mLock);
    const auto found = std::find(mPortHosts.begin(), mPortHosts.end(), host);
    if (found != mPortHosts.end()) mPortHosts.erase(found);
}

void PortManager::removePortHost(PortType type) {
    Guard guard(mLock);
    const auto found = std::find_if(mPortHosts.begin(), mPortHosts.end(), [type](const auto& host) {
        return host->getPortType() == type;
    });
    if (found != mPortHosts.end()) mPortHosts.erase(found);
}

// The caller must hold mLock. Description objects are compared, not pointers, because the network
// hosts build new ones on each pass.
bool PortManager::isOpen(const PortInfo& info) const {
    return std::any_of(mOpenPorts.begin(), mOpenPorts.end(),
                       [&info](const auto& open) { return *open->info == info; });
}

bool PortManager::hasPortInfo(const PortInfo* info) {
    if (!info) return false;
    Guard guard(mLock);
    return isOpen(*info);
}

// Create, open and configure run in this order, and the port is recorded only after all three
// succeed. A failure returns null and records nothing, so a later pass can try the same
// description again.
std::shared_ptr<IPort> PortManager::openPort(const std::shared_ptr<PortInfo>& info) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager:openPort() called");
    Guard guard(mLock);
    const std::shared_ptr<PortHost> host = info ? hostForType(info->getPortType()) : nullptr;
    std::shared_ptr<IPort> port = host ? host->createPort(info.get()) : nullptr;
    if (!port) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Could not create port");
        return nullptr;
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager:openPort created %p",
                 static_cast<void*>(port.get()));
    if (!port->open()) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "PortManager:openPort cannot open %p, skipping",
                     static_cast<void*>(port.get()));
        return nullptr;
    }
    if (!port->configure()) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager:port %p configure failed",
                     static_cast<void*>(port.get()));
        return nullptr;
    }
    if (const auto usb = std::dynamic_pointer_cast<UsbPort>(port)) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Vendor name: %s",
                     usb->getVendorName().c_str());
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Product name: %s",
                     usb->getProductName().c_str());
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Serial: %s",
                     usb->getSerialNumber().c_str());
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "VID: 0x%04x", usb->getVendorId());
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "PID: 0x%04x", usb->getProductId());
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager:openPort returning %p",
                 static_cast<void*>(port.get()));
    // The description is stored beside the port because later passes recognise the port by it.
    mOpenPorts.push_back(std::make_shared<OpenPort>(OpenPort{info, port}));
    return port;
}

// Only drops the list entry and does not close the port. A port that is not listed is ignored, so
// a repeated call does no harm to the list.
void PortManager::removeOpenPort(const std::shared_ptr<IPort>& port) {
    Guard guard(mLock);
    const auto found = std::find_if(mOpenPorts.begin(), mOpenPorts.end(),
                                    [&port](const auto& open) { return open->port == port; });
    if (found != mOpenPorts.end()) mOpenPorts.erase(found);
}

void PortManager::closePort(const std::shared_ptr<IPort>& port) {
    if (!port) return;
    Guard guard(mLock);
    const std::shared_ptr<PortHost> host = hostForType(port->getPortType());
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager: Closing port %p",
                 static_cast<void*>(port.get()));
    // The list gives up its reference first; the caller's pointer must keep the port alive until
    // deletePort has run. A reference into mOpenPorts would not do, since this call erases that
    // entry.
    removeOpenPort(port);
    if (host) host->deletePort(port);
}

void PortManager::closePort(IPort* port) {
    Guard guard(mLock);
    for (const auto& open : mOpenPorts) {
        if (open->port.get() == port) {
            // A copy is needed because closePort erases the entry that open refers to. The erase
            // also invalidates this loop's iterator, so the method must return straight after.
            const std::shared_ptr<IPort> owner = open->port;
            closePort(owner);
            return;
        }
    }
}

void PortManager::closePorts(const PortList& ports) {
    Guard guard(mLock);
    for (const auto& port : ports) {
        // The callback comes before the close, so its receiver is told while the port is still in
        // the open list.
        callLostPortCallback(port);
        closePort(port);
    }
}

void PortManager::closeAllPorts() {
    Guard guard(mLock);
    PortList ports;
    // Closing erases from mOpenPorts, so the ports are copied to a separate list before the first
    // one is closed.
    for (const auto& open : mOpenPorts) ports.push_back(open->port);
    closePorts(ports);
}

// Hosts append to the caller's array, and the matcher then runs over the whole array, including
// entries that were there before. Without a matcher, or when it returns false, a description keeps
// its matched port as it was.
void PortManager::getAvailablePorts(PortInfoArray& ports) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager::getAvailablePorts() called.");
    Guard guard(mLock);
    for (const auto& host : mPortHosts) host->getAvailablePorts(ports);
    for (const auto& info : ports) {
        std::shared_ptr<MatchPort> rule;
        if (info && mPortMatcher && mPortMatcher(*info, rule))
            info->setMatchedPort(std::move(rule));
    }
}

PortInfoArray PortManager::filterDiscoveredPorts(const PortInfoArray& ports) {
    Guard guard(mLock);
    PortInfoArray discovered;
    for (const auto& info : ports)
        if (!isOpen(*info)) discovered.push_back(info);
    return discovered;
}

PortInfoArray PortManager::filterExistingPorts(const PortInfoArray& ports) {
    Guard guard(mLock);
    PortInfoArray existing;
    for (const auto& info : ports)
        if (isOpen(*info)) existing.push_back(info);
    return existing;
}

// An open port counts as removed when no description in existing compares equal to its own. An
// empty array therefore removes the open ports, apart from the live BLE ports spared below.
PortManager::PortList PortManager::filterRemovedPorts(const PortInfoArray& existing) {
    Guard guard(mLock);
    PortList removed;
    for (const auto& open : mOpenPorts) {
        const bool present =
            std::any_of(existing.begin(), existing.end(),
                        [&open](const auto& info) { return open->info->compare(info.get()); });
        if (present) continue;
        const PortType type = open->port->getPortType();
        // Being unlisted is not enough to remove a port of these two BLE types; isAlive must be
        // false as well.
        if ((type == PORT_TYPE_BLE_CENTRAL || type == PORT_TYPE_BLE_PERIPHERAL) &&
            open->port->isAlive())
            continue;
        removed.push_back(open->port);
    }
    return removed;
}

PortManager::PortList PortManager::getNewPortsAndCleanup() {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "PortManager::performPortDiscoveryAndCleanup() called.");
    Guard guard(mLock);
    PortInfoArray available;
    getAvailablePorts(available);
    // Both filters read mOpenPorts, so they must run before a port is closed or opened. With A and
    // B open and B and C available, discovered holds C, existing holds B, and filterRemovedPorts
    // returns A.
    const PortInfoArray discovered = filterDiscoveredPorts(available);
    const PortInfoArray existing = filterExistingPorts(available);
    closePorts(filterRemovedPorts(existing));

    PortList opened;
    // The handler uses closePort rather than closePorts, so the lost-port callback is not called
    // for ports that the caller never received.
    try {
        for (const auto& info : discovered) {
            if (std::shared_ptr<IPort> port = openPort(info)) {
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "PortManager: discovered port of type %s",
                             portTypeToString(info->getPortType()));
                opened.push_back(std::move(port));
            } else {
                // A port that cannot be opened is left out, and the loop goes on to the next
                // description.
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PortManager openPort() failed");
            }
        }
    } catch (...) {
        // Nobody else learns of the ports this pass opened: close them, so the next pass
        // offers them again.
        for (const auto& port : opened) closePort(port);
        throw;
    }
    return opened;
}

// Runs with mLock held. The callback may call back into this manager on the same thread, while
// other threads wait until it returns.
void PortManager::callLostPortCallback(const std::shared_ptr<IPort>& port) {
    Guard guard(mLock);
    if (mLostPortCallback) mLostPortCallback(port, mpLostPortUserData);
}

// One host without eventing makes the answer false. With no hosts the answer is true, as all_of
// gives for an empty range.
bool PortManager::isEventingSupported() {
    Guard guard(mLock);
    return std::all_of(mPortHosts.begin(), mPortHosts.end(),
                       [](const auto& host) { return host->isEventingSupported(); });
}

void PortManager::reset() {
    Guard guard(mLock);
    // Must come first: closing needs the hosts for deletePort and the callback to report each lost
    // port. The hosts then go in reverse order of their addition. The port matcher is kept.
    closeAllPorts();
    while (!mPortHosts.empty()) mPortHosts.pop_back();
    mLostPortCallback = nullptr;
    mpLostPortUserData = nullptr;
}

// Used from the next getAvailablePorts call on; an empty matcher turns matching off.
void PortManager::setPortMatcher(PortMatcher matcher) {
    Guard guard(mLock);
    mPortMatcher = std::move(matcher);
}

// Both values change under one lock, so a callback is not paired with another's user pointer. The
// pointer is stored as given and must stay valid for as long as the callback uses it.
void PortManager::setLostPortCallback(LostPortCallback callback, void* user) {
    Guard guard(mLock);
    mLostPortCallback = callback;
    mpLostPortUserData = user;
}

std::size_t PortManager::getOpenPortCount() {
    Guard guard(mLock);
    return mOpenPorts.size();
}

}  // namespace Parley
