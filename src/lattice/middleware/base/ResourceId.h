#pragma once

#include "lattice/middleware/base/Identifier.h"

namespace lattice {

// A resource: its local id is the metadata node id (API id in the high byte, index within the
// API in the low byte); the instance tells concurrent uses of one path-parameter resource apart.
class ResourceId : public Identifier {
public:
    static constexpr std::uint8_t kNoInstance = 15;

    constexpr ResourceId(std::uint32_t value = ID_INVALID_RESOURCE) : Identifier(value) {}
    constexpr ResourceId(std::uint16_t localResourceId, std::uint8_t latticeId,
                         std::uint8_t executionContextId, std::uint8_t instance = kNoInstance)
        : Identifier(localResourceId, latticeId, executionContextId, instance) {}

    constexpr std::uint16_t getLocalResourceId() const { return getLocalId(); }
    void setLocalResourceId(std::uint16_t id) { setLocalId(id); }
    constexpr std::uint8_t getApiId() const { return getLocalId() >> 8; }
    constexpr std::uint8_t getApiIndex() const { return getLocalId() & 0xFF; }
    constexpr std::uint8_t getInstance() const { return getLowNibble(); }
    void setInstance(std::uint8_t instance) { setLowNibble(instance); }
    constexpr bool hasInstance() const { return getLowNibble() != kNoInstance; }
};

static_assert(sizeof(ResourceId) == 4);

}  // namespace lattice
