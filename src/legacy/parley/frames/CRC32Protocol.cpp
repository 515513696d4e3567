/*
 * Guards packets with a checksum: the way down extends the caller's own packet by four bytes, the
 * way up strips them and passes on only data that matches. Both directions work from the packet's
 * current read position and hold no state between calls. A std::exception thrown by the
 * neighbouring layer is logged and becomes -1.
 */
#include "legacy/parley/frames/CRC32Protocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <exception>

namespace Parley {

CRC32Protocol::CRC32Protocol() : ProtocolBase(kCatalogueName) {}

int CRC32Protocol::logException(const char* text) const {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: exception: %s", getLayerName().c_str(),
                 text);
    return -1;
}

int CRC32Protocol::transmitPacket(ProtocolPacket* packet) {
    if (!packet->hasData()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: empty packet",
                     getLayerName().c_str());
        return -1;
    }
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    // Computed before the first put, so the checksum covers the data alone; a value of 0xCBF43926
    // goes out as 26 39 F4 CB.
    const uint32_t crc = crc32(0, packet->getDataPtr(0), packet->getDataAvailable());
    for (int shift = 0; shift < 32; shift += 8) packet->put(static_cast<uint8_t>(crc >> shift));
    try {
        return lower->transmitPacket(packet);
    } catch (const std::exception& e) {
        return logException(e.what());
    }
}

int CRC32Protocol::receivePacket(ProtocolPacket* packet) {
    const uint32_t available = packet->getDataAvailable();
    // Four bytes would be a checksum without data, so at least five are needed.
    if (available <= 4) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: too short packet",
                     getLayerName().c_str());
        return -1;
    }
    const uint8_t* tail = packet->getDataPtr(available - 4);
    const uint32_t received =
        tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<uint32_t>(tail[3]) << 24);
    packet->removeTail(4);
    // A mismatch drops the packet and returns 0, so 0 does not prove delivery.
    if (crc32(0, packet->getDataPtr(0), available - 4) != received) return 0;
    const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) return missingUpperLayer();
    try {
        return upper->receivePacket(packet);
    } catch (const std::exception& e) {
        return logException(e.what());
    }
}

}  // namespace Parley
