// Device bytes through the CSP layer: every queued packet carries a correct checksum.
#include "ChunkedInput.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/protocols/CspProtocol.h"

using namespace Parley;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CspProtocol csp;
    CspPacket packet;
    forEachChunk(data, size, [&](ProtocolPacket& chunk) {
        csp.receivePacket(&chunk);
        while (csp.getReceivedPacket(packet)) {
            const uint8_t header[3] = {packet.id, packet.spare, packet.length};
            check(xorChecksum(xorChecksum(header, 3), packet.data, packet.length) ==
                  packet.data[packet.length]);
        }
    });
    return 0;
}
