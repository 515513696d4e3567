#pragma once

#include "lattice/middleware/transport/RoutingTableEntry.h"

namespace lattice {

class CommAdapter;

namespace device_discovery {

class IDevice;

// A discovered device made reachable: the adapter it opened for itself and its route. A
// connection made by IDevice::createConnection owns its device; IDevice::destroyConnection
// deletes it. All fields empty is the empty connection.
struct Connection {
    IDevice* device = nullptr;
    CommAdapter* adapter = nullptr;
    RoutingTableEntryHandle route = RoutingTableEntryHandle::Invalid;
};

}  // namespace device_discovery
}  // namespace lattice
