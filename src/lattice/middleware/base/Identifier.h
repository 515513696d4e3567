/*
 * Packs four fields into one 32-bit word and gives the derived id types their construction, field
 * access and in-place low byte. Each setter clears its own field before merging the new value, so
 * the other fields survive. The word converts implicitly to and from a plain integer.
 */
#pragma once

#include <cstdint>

namespace lattice {

// lowByte() refers to the first byte in memory, which holds bits 0-7 only on a little-endian
// machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "identifiers expose their low byte in place");

// Reserved identifier values.
constexpr std::uint32_t ID_ROOT_RESOURCE = 0x000000FFu;
constexpr std::uint32_t ID_INVALID_RESOURCE = 0xFFFF00FFu;
// Local id 0xFFFF, lattice 0, execution context 15, flags 0.
constexpr std::uint32_t ID_INVALID_CLIENT = 0xFFFF00F0u;
constexpr std::uint32_t ID_INVALID_PROVIDER = 0xFFFF00F0u;

// The 32-bit layout shared by resource, client and provider ids: bits 0-3 instance or flags,
// 4-7 execution context, 8-15 lattice id (0 = this instance), 16-31 local id.
class Identifier {
public:
    static constexpr std::uint16_t kNoLocalId = 0xFFFF;

    constexpr Identifier(std::uint32_t value = 0) : mValue(value) {}
    // Context and nibble are cut to four bits so that they cannot spill into a neighbouring field.
    // Local id 0x0012, lattice 3, context 2 and nibble 1 give 0x00120321.
    constexpr Identifier(std::uint16_t localId, std::uint8_t latticeId,
                         std::uint8_t executionContextId, std::uint8_t lowNibble)
        : mValue(static_cast<std::uint32_t>(localId) << 16 |
                 static_cast<std::uint32_t>(latticeId) << 8 |
                 static_cast<std::uint32_t>(executionContextId & 0x0F) << 4 | (lowNibble & 0x0Fu)) {
    }

    // Comparing ids through this conversion covers all 32 bits, so two ids that differ only in
    // their flags are unequal.
    constexpr operator std::uint32_t() const { return mValue; }
    constexpr std::uint32_t getValue() const { return mValue; }

    constexpr std::uint16_t getLocalId() const { return static_cast<std::uint16_t>(mValue >> 16); }
    constexpr std::uint8_t getLatticeId() const { return static_cast<std::uint8_t>(mValue >> 8); }
    constexpr std::uint8_t getExecutionContextId() const { return (mValue >> 4) & 0x0F; }

    void setLocalId(std::uint16_t localId) {
        mValue = (mValue & 0x0000FFFFu) | static_cast<std::uint32_t>(localId) << 16;
    }
    void setLatticeId(std::uint8_t latticeId) {
        mValue = (mValue & 0xFFFF00FFu) | static_cast<std::uint32_t>(latticeId) << 8;
    }
    void setExecutionContextId(std::uint8_t contextId) {
        mValue = (mValue & 0xFFFFFF0Fu) | static_cast<std::uint32_t>(contextId & 0x0F) << 4;
    }

protected:
    constexpr std::uint8_t getLowNibble() const { return mValue & 0x0F; }
    void setLowNibble(std::uint8_t nibble) { mValue = (mValue & ~0x0Fu) | (nibble & 0x0Fu); }
    // The low byte (flags and execution context), in place.
    std::uint8_t& lowByte() { return reinterpret_cast<std::uint8_t*>(&mValue)[0]; }
    const std::uint8_t& lowByte() const {
        return reinterpret_cast<const std::uint8_t*>(&mValue)[0];
    }

    std::uint32_t mValue;
};

}  // namespace lattice
