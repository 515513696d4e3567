#pragma once

#include <cstdint>

namespace Parley {

using AcwMsgId = uint8_t;

// One ACW packet, copied by value. On receipt the checksum byte follows the data.
struct AcwPacket {
    uint8_t command = 0;
    uint8_t addressHigh = 0;
    uint8_t addressLow = 0;
    uint8_t length = 0;
    uint8_t data[34] = {};
};

}  // namespace Parley
