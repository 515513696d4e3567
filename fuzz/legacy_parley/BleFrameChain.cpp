// Device bytes through the BLE stack: BleFrame, SerialFrame, CRC32Protocol and NSP.
#include "ChunkedInput.h"
#include "legacy/parley/frames/BleFrameProtocol.h"
#include "legacy/parley/frames/CRC32Protocol.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/frames/SerialFrameProtocol.h"

#include <memory>
#include <vector>

using namespace Parley;

// Joins the four layers in the order they stand in the list, wire side first, then takes out the
// NSP packets after each chunk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::shared_ptr<ProtocolBase>> layers{
        std::make_shared<BleFrameProtocol>(20), std::make_shared<SerialFrameProtocol>(1024),
        std::make_shared<CRC32Protocol>(), std::make_shared<NspProtocol>()};
    // Starts at 1 because each step links a layer with the one before it: i = 1 to 3 joins the
    // three neighbouring pairs in both directions.
    for (size_t i = 1; i < layers.size(); ++i) {
        layers[i - 1]->setUpperLayer(layers[i]);
        layers[i]->setLowerLayer(layers[i - 1]);
    }
    auto& nsp = static_cast<NspProtocol&>(*layers.back());
    NspPacket packet;
    forEachChunk(data, size, [&](ProtocolPacket& chunk) {
        layers.front()->receivePacket(&chunk);
        while (nsp.getReceivedPacket(packet)) check(packet.dataSize <= kNspMaxDataSize);
    });
    // Both directions are unlinked while all four layers still exist, so no link outlives this
    // input.
    for (auto& layer : layers) {
        layer->setUpperLayer(nullptr);
        layer->setLowerLayer(nullptr);
    }
    return 0;
}
