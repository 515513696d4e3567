#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// One area that a finalize of several areas closes: its address and the SHA-256 digest of the
// bytes written there.
struct AreaFinalizeEntry {
    std::uint32_t address = 0;
    std::array<std::uint8_t, 32> checksum{};
};

// Closes the raw writes of several binary areas at once (message 11, sub-id 39). The owner
// fills the entries and the count; the watch answers with the same layout, a count of 0
// meaning that every area was finalized and any other that the first entry's area failed.
class NspTaskWritePmemRawFinalizeArray : public NspCommandTask {
public:
    static constexpr std::uint32_t kMaxEntries = 28;
    static constexpr std::uint32_t kEntrySize = 36;
    static constexpr std::uint32_t kTableSize = 4 + kMaxEntries * kEntrySize;

    explicit NspTaskWritePmemRawFinalizeArray(EndDevice* device, std::uint32_t count = 0);

    std::string getName() const override { return "NspTaskWritePmemRawFinalizeArray"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;

    std::uint32_t count() const { return mCount; }
    void setCount(std::uint32_t count) { mCount = count; }
    std::array<AreaFinalizeEntry, kMaxEntries>& entries() { return mEntries; }
    const std::array<AreaFinalizeEntry, kMaxEntries>& entries() const { return mEntries; }

private:
    std::uint32_t mCount;
    std::array<AreaFinalizeEntry, kMaxEntries> mEntries{};
};

}  // namespace NSP
}  // namespace Task
