#pragma once

#include "lattice/middleware/base/Identifier.h"

namespace lattice {

class ClientId : public Identifier {
public:
    // Flag bits of the low nibble.
    static constexpr std::uint8_t kNonCriticalSubscription = 0x01;
    static constexpr std::uint8_t kSkipParameterValidation = 0x02;
    static constexpr std::uint8_t kNoResponse = 0x04;
    static constexpr std::uint8_t kRequestFlags = 0x07;

    constexpr ClientId(std::uint32_t value = ID_INVALID_CLIENT) : Identifier(value) {}
    constexpr ClientId(std::uint16_t localClientId, std::uint8_t latticeId,
                       std::uint8_t executionContextId, std::uint8_t flags = 0)
        : Identifier(localClientId, latticeId, executionContextId, flags) {}

    constexpr std::uint16_t getLocalClientId() const { return getLocalId(); }
    void setLocalClientId(std::uint16_t id) { setLocalId(id); }

    // The low byte, flags and execution context, so callers set and clear flag bits in place.
    std::uint8_t& getFlags() { return lowByte(); }
    const std::uint8_t& getFlags() const { return lowByte(); }

    bool isNonCriticalSubscription() const { return (lowByte() & kNonCriticalSubscription) != 0; }
};

static_assert(sizeof(ClientId) == 4);

}  // namespace lattice
