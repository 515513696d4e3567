// The node's routes to devices: one adapter per serial line, one shared TCP and one shared UDP
// adapter, each freed when its last route goes.
#include "lattice/glue/Lattice.h"

#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "platform/ltport/LtPort.h"

namespace KDX {
namespace LT {

namespace {

// One fixed port is enough because all UDP routes share a single adapter. The TCP client adapter
// is created without a local port.
constexpr std::uint16_t kUdpLocalPort = 7805;

// Disables the adapter before handing it to the release function that belongs to its create
// function, so type must be the one it was created for. The pointer is dead afterwards, and
// callers must drop or null their copies.
void freeAdapter(ConnectionType type, lattice::CommAdapter* adapter) {
    adapter->disable(true);
    switch (type) {
        case ConnectionType::SerialPort:
            lattice::Communication::freeSerialInterface(adapter);
            break;
        case ConnectionType::Tcp:
            lattice::Communication::freeTcpIpClientInterface(adapter);
            break;
        case ConnectionType::Udp:
            lattice::Communication::freeUdpIpInterface(adapter);
            break;
        default:
            break;
    }
}

// The option's value; a missing one is written into the map with its default.
const ltjson::Json& option(std::map<std::string, ltjson::Json>& options, const char* key,
                           const ltjson::Json& fallback) {
    // emplace leaves an existing entry as it is and returns its position either way. The reference
    // points into the map and survives later inserts, because std::map does not move its nodes.
    return options.emplace(key, fallback).first->second;
}

// Narrowing to float lets a value such as 1.50000001 still equal 1.5f. Only 1.5 gives one and a
// half and anything from 2 up gives two; the rest, such as 0 or 1.7, falls back to one.
LtSerialStopBits stopBits(double value) {
    const float bits = static_cast<float>(value);
    if (bits == 1.5f) return LT_SERIAL_STOP_BITS_ONE_AND_HALF;
    if (bits >= 2.0f) return LT_SERIAL_STOP_BITS_TWO;
    return LT_SERIAL_STOP_BITS_ONE;
}

// Matching is exact and case-sensitive: "ODD" selects odd parity, while "odd" or an unknown word
// ends as no parity without an error.
LtSerialParity parity(const std::string& text) {
    if (text == "ODD") return LT_SERIAL_PARITY_ODD;
    if (text == "EVEN") return LT_SERIAL_PARITY_EVEN;
    if (text == "MARK") return LT_SERIAL_PARITY_MARK;
    if (text == "SPACE") return LT_SERIAL_PARITY_SPACE;
    return LT_SERIAL_PARITY_NONE;
}

LtSerialFlowControl flowControl(const std::string& text) {
    if (text == "XON_XOFF") return LT_SERIAL_FLOW_CONTROL_SOFTWARE;
    if (text == "HARDWARE") return LT_SERIAL_FLOW_CONTROL_HARDWARE;
    return LT_SERIAL_FLOW_CONTROL_NONE;
}

}  // namespace

bool Lattice::addRoute(const std::string& serial, ConnectionType type, const std::string& address,
                       std::map<std::string, ltjson::Json>& options) {
    if (!mInitialized) return false;
    // Held through addIpRoute and addSerialRoute, which change mRoutes without locking. They must
    // not lock it again, since std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    switch (type) {
        case ConnectionType::Tcp:
        case ConnectionType::Udp:
            return addIpRoute(serial, type, address);
        case ConnectionType::SerialPort:
            return addSerialRoute(serial, address, options);
        default:
            return false;
    }
}

bool Lattice::addIpRoute(const std::string& serial, ConnectionType type,
                         const std::string& address) {
    lattice::CommAdapter* adapter = nullptr;
    for (const RouteInfo& route : mRoutes) {
        // Entries whose adapter was nulled by clearInterfaces are passed over, so the next route
        // after a clear creates a new adapter.
        if (route.type == type && route.adapter != nullptr) {
            adapter = route.adapter;
            break;
        }
    }
    // Remembers whether the adapter was there before this call. On failure only an adapter created
    // here may be freed, as other routes still use a shared one.
    const bool shared = adapter != nullptr;
    if (!shared) {
        adapter = type == ConnectionType::Tcp
                      ? lattice::Communication::createTcpIpClientInterface()
                      : lattice::Communication::createUdpIpInterface(kUdpLocalPort);
        if (adapter == nullptr) return false;
        if (adapter->enable() != lattice::kOk) {
            freeAdapter(type, adapter);
            return false;
        }
    }
    lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
    // Without an address no routing entry is made, yet the route is recorded and the adapter kept.
    // The handle then stays Invalid, which removeRoute checks before it withdraws an entry.
    if (!address.empty() &&
        adapter->addRoute(address.c_str(), serial.c_str(), 0, false, handle) != lattice::kOk) {
        if (!shared) freeAdapter(type, adapter);
        return false;
    }
    mRoutes.push_back(RouteInfo{serial, type, address, adapter, handle});
    return true;
}

bool Lattice::addSerialRoute(const std::string& serial, const std::string& address,
                             std::map<std::string, ltjson::Json>& options) {
    // Tested before the option calls below, since those fill the map and it would no longer be
    // empty.
    if (options.empty()) return false;
    const auto port = options.find("PortName");
    const std::string portName = port != options.end() ? port->second.string_value() : "";
    const auto baudRate =
        static_cast<std::uint32_t>(option(options, "BaudRate", 115200).int_value());
    const auto dataBits = static_cast<LtSerialDataBits>(option(options, "DataBits", 8).int_value());
    const LtSerialStopBits stop = stopBits(option(options, "StopBits", 1).number_value());
    const LtSerialParity checking = parity(option(options, "Parity", "NONE").string_value());
    const LtSerialFlowControl flow =
        flowControl(option(options, "FlowControl", "NONE").string_value());
    // Without a port name the route is only recorded, with no adapter, and still counts as added.
    // Given just BaudRate 9600, the caller's map comes back with DataBits 8, StopBits 1, Parity
    // and FlowControl "NONE" added, but no PortName.
    if (portName.empty()) {
        mRoutes.push_back(RouteInfo{serial, ConnectionType::SerialPort, address, nullptr,
                                    lattice::RoutingTableEntryHandle::Invalid});
        return true;
    }
    lattice::CommAdapter* adapter = lattice::Communication::createSerialInterface(
        portName.c_str(), baudRate, dataBits, checking, stop, flow);
    if (adapter == nullptr) return false;
    // A serial line is entered before it is enabled, so the route comes up with the line.
    lattice::RoutingTableEntryHandle handle = lattice::RoutingTableEntryHandle::Invalid;
    // The adapter belongs to this route alone, so either failure frees it. If addRoute fails,
    // enable is not called.
    if (adapter->addRoute(nullptr, serial.c_str(), 0, false, handle) != lattice::kOk ||
        adapter->enable() != lattice::kOk) {
        freeAdapter(ConnectionType::SerialPort, adapter);
        return false;
    }
    mRoutes.push_back(RouteInfo{serial, ConnectionType::SerialPort, address, adapter, handle});
    return true;
}

bool Lattice::removeRoute(const std::string& serial, ConnectionType type,
                          const std::string& address) {
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    auto found = mRoutes.begin();
    for (; found != mRoutes.end(); ++found) {
        if (found->serial == serial && found->address == address && found->type == type) break;
    }
    if (found == mRoutes.end()) return false;
    // A copy, because the erase below destroys the entry while its handle, type and adapter are
    // still needed.
    const RouteInfo route = *found;
    // The routing entry is withdrawn while the adapter still exists; freeAdapter may end it
    // further down.
    if (route.adapter != nullptr && route.handle.isValid())
        route.adapter->removeRoute(route.handle);
    mRoutes.erase(found);
    if (route.adapter == nullptr) return true;
    if (route.type != ConnectionType::SerialPort) {
        for (const RouteInfo& other : mRoutes) {
            if (other.type == route.type) return true;  // the shared adapter stays
        }
    }
    freeAdapter(route.type, route.adapter);
    return true;
}

void Lattice::clearInterfaces() {
    std::lock_guard<std::mutex> lock(mRoutesMutex);
    // Adapters already freed in this pass. Three TCP routes and one serial route hold two distinct
    // adapters, so freeAdapter runs twice, not four times. The old pointers are only compared, not
    // followed.
    std::vector<lattice::CommAdapter*> freed;
    for (RouteInfo& route : mRoutes) {
        if (route.adapter == nullptr) continue;
        bool seen = false;
        for (const lattice::CommAdapter* adapter : freed) seen = seen || adapter == route.adapter;
        if (!seen) {
            freed.push_back(route.adapter);
            freeAdapter(route.type, route.adapter);
        }
        // The entry itself stays in mRoutes. With a null adapter, removeRoute can still drop it
        // without touching the freed object.
        route.adapter = nullptr;
    }
}

}  // namespace LT
}  // namespace KDX
