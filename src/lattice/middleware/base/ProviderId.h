/*
 * Gives provider ids the shared identifier layout, with lattice id 0 whenever one is built from
 * its parts.
 */
#pragma once

#include "lattice/middleware/base/Identifier.h"

namespace lattice {

class ProviderId : public Identifier {
public:
    // Set on a result or update whose validation the provider asked to bypass.
    static constexpr std::uint8_t kBypassResultValidation = 0x01;

    constexpr ProviderId(std::uint32_t value = ID_INVALID_PROVIDER) : Identifier(value) {}
    constexpr ProviderId(std::uint16_t localProviderId, std::uint8_t executionContextId,
                         std::uint8_t flags = 0)
        : Identifier(localProviderId, 0, executionContextId, flags) {}

    constexpr std::uint16_t getLocalProviderId() const { return getLocalId(); }
    void setLocalProviderId(std::uint16_t id) { setLocalId(id); }

    // The byte also holds the execution context in bits 4-7, so change flags with |= and &=; a
    // plain assignment would overwrite the context.
    std::uint8_t& getFlags() { return lowByte(); }
    const std::uint8_t& getFlags() const { return lowByte(); }
};

static_assert(sizeof(ProviderId) == 4);

}  // namespace lattice
