/*
 * Keeps one codec pointer per protocol version byte; the release store pairs with the acquire
 * load, so readers see a codec fully built.
 */
#include "lattice/middleware/value/StructureCodec.h"

#include <atomic>

namespace lattice {
namespace {

std::atomic<const IStructureCodec*> gCodecs[256];

}  // namespace

void setStructureCodec(uint8_t protocolVersion, const IStructureCodec* codec) {
    gCodecs[protocolVersion].store(codec, std::memory_order_release);
}

const IStructureCodec* getStructureCodec(uint8_t protocolVersion) {
    return gCodecs[protocolVersion].load(std::memory_order_acquire);
}

}  // namespace lattice
