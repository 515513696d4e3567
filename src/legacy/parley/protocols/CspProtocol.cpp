/*
 * Frames CSP packets for the layer below and rebuilds them from received bytes. receivePacket
 * keeps its state between calls, so a packet may arrive split over several buffers. addData stores
 * each byte by position, and a packet whose checksum matches goes through processPacket into the
 * queue that getReceivedPacket empties.
 */
#include "legacy/parley/protocols/CspProtocol.h"

#include <cstddef>

#include "core/common/DebugLog.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/base/ProtocolPacket.h"

namespace Parley {

CspProtocol::CspProtocol() : ProtocolBase(kCatalogueName) {}

int CspProtocol::transmitPacket(ProtocolPacket*) { return -1; }

int CspProtocol::transmitPacket(const CspPacket& packet) {
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    // Three header bytes, the payload and the checksum: a length of 2 makes 6 bytes.
    ProtocolPacket bytes(packet.length + 4u);
    bytes.put(packet.id);
    bytes.put(packet.spare);
    bytes.put(packet.length);
    bytes.put(packet.data, packet.length);
    bytes.resetRead();
    // The checksum is taken before it is appended, so it covers the header and payload only.
    bytes.put(xorChecksum(bytes.getDataPtr(0), bytes.getDataAvailable()));
    return lower->transmitPacket(&bytes);
}

void CspProtocol::addData(uint8_t byte) {
    if (mCount > 1023) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%d: cspProtocol - Serial port errors !",
                     mCount);
    } else if (mAtData) {
        mPacket.data[mCount] = byte;
    } else if (mCount == 1) {
        mPacket.spare = byte;
    } else if (mCount == 2) {
        mPacket.length = byte;
    } else {
        mPacket.id = byte;
    }
    ++mCount;
}

int CspProtocol::receivePacket(ProtocolPacket* packet) {
    while (packet->hasData()) {
        const uint8_t byte = packet->get();
        switch (mState) {
            case WaitId:
                mAtData = false;
                mCount = 0;
                addData(byte);
                mState = Header;
                break;
            case Header:
                addData(byte);
                if (mCount == 3) {
                    mAtData = true;
                    mCount = 0;
                    // An empty payload must skip the Payload state: mCount is 1 after that state's
                    // first byte and would not match a length of 0.
                    mState = mPacket.length != 0 ? Payload : Checksum;
                }
                break;
            case Payload:
                addData(byte);
                if (mCount == mPacket.length) mState = Checksum;
                break;
            case Checksum: {
                // Stored at data[length], at most data[255], so the byte stays inside the array
                // and outside the checksum computed below.
                addData(byte);
                const uint8_t header[3] = {mPacket.id, mPacket.spare, mPacket.length};
                // The header's checksum is carried into the payload's. On a mismatch the packet is
                // dropped and the next byte is read as an id.
                if (xorChecksum(xorChecksum(header, 3), mPacket.data, mPacket.length) == byte) {
                    processPacket(mPacket);
                }
                mState = WaitId;
                break;
            }
        }
    }
    return 0;
}

void CspProtocol::processPacket(const CspPacket& packet) {
    // Kept at its size: the header, the payload and the checksum byte after it.
    if (!mReceived.push(packet, offsetof(CspPacket, data) + packet.length + 1u))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CspProtocol: received packets wait unread past the bound, the port fails");
}

bool CspProtocol::getReceivedPacket(CspPacket& packet) {
    return mReceived.pop(packet);
}

}  // namespace Parley
