#pragma once

// For tests linking this process's node to a simulator: whether the route to a serial is up.

#include <string>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {

inline bool routeEstablished(const std::string& serial) {
    RoutingTable& table = Lattice::getInstance().getCommunication()->getRoutingTable();
    LtRecursiveMutexLock(&table.getMutex());
    const RoutingTableEntry* entry = table.getEntry(KelvorSerial(serial.c_str()));
    const bool established = entry != nullptr && entry->routeState == ROUTE_STATE_ESTABLISHED;
    LtRecursiveMutexUnlock(&table.getMutex());
    return established;
}

}  // namespace lattice::test
