#pragma once

#include <cstdint>

namespace Parley {

using CspMsgId = uint8_t;

// One CSP packet, copied by value. On receipt the checksum byte follows the payload in data.
struct CspPacket {
    uint8_t id = 0;
    uint8_t spare = 0;  // the second header byte: 0 in every packet sent
    uint8_t length = 0;
    uint8_t data[1024] = {};
};

}  // namespace Parley
