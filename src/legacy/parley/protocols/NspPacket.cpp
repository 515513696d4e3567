/*
 * Converts the NSP header between its fields and its wire bytes one byte at a time, so the result
 * does not depend on the byte order of the machine.
 */
#include "legacy/parley/protocols/NspPacket.h"

namespace Parley {

void NspHeader::writeTo(uint8_t* out) const {
    out[0] = id;
    out[1] = subId;
    out[2] = flags;
    out[3] = errorFlags;
    out[4] = static_cast<uint8_t>(connectionId);
    out[5] = static_cast<uint8_t>(connectionId >> 8);
    out[6] = static_cast<uint8_t>(packetNumber);
    out[7] = static_cast<uint8_t>(packetNumber >> 8);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(dataSize >> (8 * i));
}

void NspHeader::readFrom(const uint8_t* in) {
    id = in[0];
    subId = in[1];
    flags = in[2];
    errorFlags = in[3];
    connectionId = static_cast<uint16_t>(in[4] | (in[5] << 8));
    packetNumber = static_cast<uint16_t>(in[6] | (in[7] << 8));
    // The top byte is widened to unsigned first, since a value of 0x80 or more shifted by 24 does
    // not fit an int.
    dataSize = in[8] | (in[9] << 8) | (in[10] << 16) | (static_cast<uint32_t>(in[11]) << 24);
}

}  // namespace Parley
