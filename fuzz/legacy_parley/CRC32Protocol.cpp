// Device bytes through CRC32Protocol alone: a chunk handed up is the chunk without its four
// checksum bytes.
#include "legacy/parley/frames/CRC32Protocol.h"
#include "ChunkedInput.h"
#include "legacy/parley/frames/Checksum.h"

#include <memory>

using namespace Parley;

namespace {
// Stands above the layer and notes how many bytes were handed up, the only thing the check
// compares; the content is not looked at.
class Top : public ProtocolBase {
public:
    Top() : ProtocolBase("Top") {}
    int transmitPacket(ProtocolPacket*) override { return 0; }
    int receivePacket(ProtocolPacket* packet) override {
        expected = packet->getDataAvailable();
        return 0;
    }
    uint32_t expected = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CRC32Protocol layer;
    auto top = std::make_shared<Top>();
    layer.setUpperLayer(top);
    forEachChunk(data, size, [&](ProtocolPacket& chunk) {
        const uint32_t length = chunk.getDataAvailable();
        // The last four bytes are the checksum of those before them, low byte first. A 10-byte
        // chunk is good when bytes 6 to 9 hold the CRC of bytes 0 to 5, and 6 bytes must then come
        // up. The length test comes first, as length - 4 would wrap for a shorter chunk.
        const bool good =
            length > 4 &&
            crc32(0, chunk.getDataPtr(0), length - 4) ==
                static_cast<uint32_t>(chunk.getDataPtr(length - 4)[0] |
                                      chunk.getDataPtr(length - 3)[0] << 8 |
                                      chunk.getDataPtr(length - 2)[0] << 16 |
                                      static_cast<uint32_t>(chunk.getDataPtr(length - 1)[0]) << 24);
        // Cleared so an earlier chunk's size cannot stand for this one. Zero clearly means nothing
        // came up, since a good chunk leaves at least one byte.
        top->expected = 0;
        layer.receivePacket(&chunk);
        check(top->expected == (good ? length - 4 : 0));
    });
    layer.setUpperLayer(nullptr);
    return 0;
}
