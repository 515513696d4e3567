// Device bytes through UsbFrame and NSP: every packet that comes out is within its bounds.
#include "ChunkedInput.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"

#include <memory>

using namespace Parley;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto frame = std::make_shared<UsbFrameProtocol>(64);
    auto nsp = std::make_shared<NspProtocol>();
    frame->setUpperLayer(nsp);
    nsp->setLowerLayer(frame);
    NspPacket packet;
    forEachChunk(data, size, [&](ProtocolPacket& chunk) {
        check(frame->receivePacket(&chunk) == 0);
        while (nsp->getReceivedPacket(packet)) check(packet.dataSize <= kNspMaxDataSize);
    });
    frame->setUpperLayer(nullptr);
    nsp->setLowerLayer(nullptr);
    return 0;
}
