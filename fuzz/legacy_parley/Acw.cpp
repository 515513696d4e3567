// Device bytes through the ACW layer, with its reply pause as shipped (the pause paces the
// next command and is never taken while bytes are read): every queued reply fits its record.
#include "ChunkedInput.h"
#include "legacy/parley/protocols/AcwProtocol.h"

using namespace Parley;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AcwProtocol acw;
    AcwPacket packet;
    forEachChunk(data, size, [&](ProtocolPacket& chunk) {
        acw.receivePacket(&chunk);
        while (acw.getReceivedPacket(packet)) {
            check(packet.command == 0 || (packet.command >= 5 && packet.command <= 9));
            check(packet.command == 6 || packet.length <= sizeof packet.data);
        }
    });
    return 0;
}
