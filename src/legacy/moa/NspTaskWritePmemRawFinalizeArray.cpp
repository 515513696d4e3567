/*
 * Sends a table of written areas to the watch and takes the table back from its answer. The same
 * members hold the request and the result: entries and count must be set before preparePacket, and
 * a successful answer overwrites them. On the wire, the count comes first, then 36-byte entries of
 * address and digest, with integers little-endian.
 */
#include "legacy/moa/NspTaskWritePmemRawFinalizeArray.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace NSP {

namespace {

static_assert(NspTaskWritePmemRawFinalizeArray::kTableSize <= Parley::kNspMaxDataSize,
              "the table fits one packet");

// Storing byte by byte keeps the layout independent of the host's byte order and of alignment:
// 0x01020304 becomes 04 03 02 01.
void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

NspTaskWritePmemRawFinalizeArray::NspTaskWritePmemRawFinalizeArray(EndDevice* device,
                                                                   std::uint32_t count)
    : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 39, device), mCount(count) {}

void NspTaskWritePmemRawFinalizeArray::preparePacket(Parley::NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    // The watch reads the whole table; only the counted entries are announced.
    std::memset(packet.data, 0, kTableSize);
    put32(packet.data, mCount);
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
        std::uint8_t* at = packet.data + 4 + i * kEntrySize;
        put32(at, mEntries[i].address);
        std::memcpy(at + 4, mEntries[i].checksum.data(), mEntries[i].checksum.size());
    }
    // Two entries give 4 + 2 * 36 = 76 bytes; the cap keeps the size at 1012, the whole table, for
    // any count above 28.
    packet.dataSize = 4 + std::min(mCount, kMaxEntries) * kEntrySize;
}

bool NspTaskWritePmemRawFinalizeArray::processResponsePacket(Parley::NspPacket& packet) {
    NspCommandTask::processResponsePacket(packet);
    if (!isDone() || getResult() != TASK_RESULT_OK) return true;
    // The answer replaces as much of the table as it carries; a short answer leaves the rest,
    // so it never turns a failure into a count of 0.
    const std::uint32_t size = std::min(
        {packet.dataSize, kTableSize, static_cast<std::uint32_t>(Parley::kNspMaxDataSize)});
    // The current members are laid out as a full table first, so that the answer can be copied
    // over its start and everything read back in one pass. An answer of 4 bytes replaces the count
    // alone, and an empty one changes nothing.
    std::uint8_t table[kTableSize];
    put32(table, mCount);
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
        put32(table + 4 + i * kEntrySize, mEntries[i].address);
        std::memcpy(table + 8 + i * kEntrySize, mEntries[i].checksum.data(), 32);
    }
    std::memcpy(table, packet.data, size);
    mCount = get32(table);
    for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
        mEntries[i].address = get32(table + 4 + i * kEntrySize);
        std::memcpy(mEntries[i].checksum.data(), table + 8 + i * kEntrySize, 32);
    }
    return true;
}

}  // namespace NSP
}  // namespace Task
