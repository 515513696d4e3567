/*
 * Numbers the protocol types 1 to 8; the frame layer classes name theirs as kProtocolType.
 */
#pragma once

namespace Parley {

enum ProtocolType {
    PROTOCOL_TYPE_FIXED_FRAME = 1,
    PROTOCOL_TYPE_SERIAL_FRAME = 2,
    PROTOCOL_TYPE_USB_FRAME = 3,
    PROTOCOL_TYPE_NSP = 4,
    PROTOCOL_TYPE_CSP = 5,
    PROTOCOL_TYPE_ACW = 6,
    PROTOCOL_TYPE_BLE_FRAME = 7,
    PROTOCOL_TYPE_CRC32 = 8,
};

}  // namespace Parley
