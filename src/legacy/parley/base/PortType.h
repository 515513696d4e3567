#pragma once

namespace Parley {

enum PortType {
    PORT_TYPE_UNKNOWN = 0,
    PORT_TYPE_SERIAL = 1,
    PORT_TYPE_USB_HID = 2,
    PORT_TYPE_NETWORK = 3,
    PORT_TYPE_NETWORK_SERVER = 4,
    PORT_TYPE_PROXY = 5,
    PORT_TYPE_BLE_CENTRAL = 6,
    PORT_TYPE_BLE_PERIPHERAL = 7,
    PORT_TYPE_BLE = 8,
};

// The text logs print for a port type; "unknown" above the last kind.
const char* portTypeToString(int type);

}  // namespace Parley
