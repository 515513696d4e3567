/*
 * Turns a port type number into its log text through a table indexed by the enum value.
 */
#include "legacy/parley/base/PortType.h"

namespace Parley {

const char* portTypeToString(int type) {
    static const char* const kNames[] = {
        "PORT_TYPE_UNKNOWN",     "PORT_TYPE_SERIAL",         "PORT_TYPE_USB_HID",
        "PORT_TYPE_NETWORK",     "PORT_TYPE_NETWORK_SERVER", "PORT_TYPE_PROXY",
        "PORT_TYPE_BLE_CENTRAL", "PORT_TYPE_BLE_PERIPHERAL", "PORT_TYPE_BLE",
    };
    // Both bounds guard the index; a kind added after PORT_TYPE_BLE needs a new name and a new
    // upper bound here.
    if (type < 0 || type > PORT_TYPE_BLE) return "unknown";
    return kNames[type];
}

}  // namespace Parley
