// Device bytes through FixedFrame: every frame handed up holds 1 to 255 bytes.
#include "ChunkedInput.h"
#include "legacy/parley/frames/FixedFrameProtocol.h"

#include <memory>

using namespace Parley;

namespace {
class Top : public ProtocolBase {
public:
    Top() : ProtocolBase("Top") {}
    int transmitPacket(ProtocolPacket*) override { return 0; }
    int receivePacket(ProtocolPacket* packet) override {
        // Runs inside the layer's own call, so an empty or oversized frame stops the run at the
        // chunk that brought it out.
        check(packet->getDataAvailable() >= 1 && packet->getDataAvailable() <= 255);
        return 0;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FixedFrameProtocol frame(64);
    frame.setUpperLayer(std::make_shared<Top>());
    // The same layer object takes all chunks in order, so a frame may begin in one chunk and end
    // in another.
    forEachChunk(data, size, [&](ProtocolPacket& chunk) { frame.receivePacket(&chunk); });
    return 0;
}
