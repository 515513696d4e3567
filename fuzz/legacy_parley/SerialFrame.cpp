// Device bytes through SerialFrame: a frame handed up and stuffed again gives the wire bytes
// back without the flags.
#include "ChunkedInput.h"
#include "legacy/parley/frames/SerialFrameProtocol.h"

#include <memory>
#include <vector>

using namespace Parley;

namespace {
// Serves at either end of a SerialFrameProtocol: as the upper layer it collects the frames
// received, as the lower layer it catches the stuffed bytes sent.
class Edge : public ProtocolBase {
public:
    Edge() : ProtocolBase("Edge") {}
    int transmitPacket(ProtocolPacket* packet) override {
        // Holds the bytes of the latest send only, so each round below starts without those of the
        // frame before.
        sent.clear();
        while (packet->hasData()) sent.push_back(packet->get());
        return 0;
    }
    int receivePacket(ProtocolPacket* packet) override {
        // A frame without content must not be handed up.
        check(packet->hasData());
        frames.emplace_back();
        while (packet->hasData()) frames.back().push_back(packet->get());
        return 0;
    }
    std::vector<uint8_t> sent;
    std::vector<std::vector<uint8_t>> frames;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto frame = std::make_shared<SerialFrameProtocol>(1024);
    auto edge = std::make_shared<Edge>();
    frame->setUpperLayer(edge);
    forEachChunk(data, size, [&](ProtocolPacket& chunk) { frame->receivePacket(&chunk); });
    // Sending a received frame and receiving it again yields the same frame.
    frame->setLowerLayer(edge);
    // Only the first four frames make the round trip, which bounds the extra work for an input
    // with many short frames.
    for (size_t i = 0; i < edge->frames.size() && i < 4; ++i) {
        const std::vector<uint8_t> original = edge->frames[i];
        ProtocolPacket packet(original.data(), static_cast<uint32_t>(original.size()));
        check(frame->transmitPacket(&packet) == 0);
        // A new receiver and a new Edge for each frame: no partial frame left from the input can
        // mix in, and exactly one frame must come back.
        SerialFrameProtocol receiver(1024);
        auto back = std::make_shared<Edge>();
        receiver.setUpperLayer(back);
        ProtocolPacket wire(edge->sent.data(), static_cast<uint32_t>(edge->sent.size()));
        receiver.receivePacket(&wire);
        check(back->frames.size() == 1 && back->frames[0] == original);
    }
    frame->setUpperLayer(nullptr);
    frame->setLowerLayer(nullptr);
    return 0;
}
