/*
 * Gives the remote-communication context its event processor and its fixed answers. The request
 * and result functions ignore their arguments and return an error code at once, so nothing is
 * queued or sent from them. Handling an event comes down to returning a message's buffer to the
 * pool.
 */
#include "lattice/middleware/LatticeCommunication.h"

#include "lattice/middleware/BufferPool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {
constexpr Result kNotFound = 404;
constexpr Result kBadGateway = 502;
constexpr std::uint8_t kCommDpcs = 8;
}  // namespace

LatticeCommunication::LatticeCommunication(Lattice& instance, const Config& config)
    : mInstance(instance),
      mMetadata{0, kCommDpcs, config.mMaxCommThreadEvents, 0, 0, config.mCommThreadStackDepth,
                0, 0},
      mProcessor(*this, mMetadata) {}

// Stops the processor while this object, which it was given as its context, is still whole.
LatticeCommunication::~LatticeCommunication() { mProcessor.terminate(); }

void LatticeCommunication::handle(const LtEvent& event) {
    // Message events carry their Buffer pointer as an integer in mWord8. Nothing else here
    // consumes the message, so without this free each one would cost the pool a buffer. Other
    // event types are ignored.
    if ((event.mType == EVENT_CRITICAL_MESSAGE || event.mType == EVENT_NON_CRITICAL_MESSAGE) &&
        mInstance.getBufferPool() != nullptr) {
        mInstance.getBufferPool()->free(
            reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(event.mWord8)));
    }
}

Result LatticeCommunication::asyncGetResource(std::uint16_t, const char*, ClientId, std::uint64_t) {
    return kNotFound;
}

Result LatticeCommunication::dispatchResourceReleaseRequest(std::uint16_t, ResourceId, ClientId,
                                                            std::uint64_t) {
    return kBadGateway;
}

Result LatticeCommunication::dispatchProviderRequest(const Request&, const ParameterList&,
                                                     std::uint64_t) {
    return kBadGateway;
}

Result LatticeCommunication::dispatchClientResult(const Request&, Result, const Value&) {
    return kBadGateway;
}

Result LatticeCommunication::dispatchClientOnNotify(ClientId, ResourceId, const Value&,
                                                    const ParameterList&) {
    return kBadGateway;
}

}  // namespace lattice
