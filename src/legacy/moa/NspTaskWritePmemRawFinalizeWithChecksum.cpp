/*
 * Builds the packet that closes one raw write. Address and checksum must be set before
 * preparePacket runs; the answer is left to the base class.
 */
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace NSP {

namespace {
constexpr std::uint32_t kChecksumOffset = 8;
}  // namespace

NspTaskWritePmemRawFinalizeWithChecksum::NspTaskWritePmemRawFinalizeWithChecksum(EndDevice* device)
    : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 24, device) {}

void NspTaskWritePmemRawFinalizeWithChecksum::preparePacket(Parley::NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    // A longer text is cut to 1024 bytes. No NUL follows it, so dataSize alone marks its end: 64
    // characters give 72.
    const std::size_t length = std::min(mChecksum.size(), kMaxChecksumLength);
    static_assert(kChecksumOffset + kMaxChecksumLength <= Parley::kNspMaxDataSize,
                  "the longest checksum fits one packet");
    // Clearing the header zeroes the reserved bytes 4 to 7.
    std::memset(packet.data, 0, kChecksumOffset);
    for (int i = 0; i < 4; ++i) packet.data[i] = static_cast<std::uint8_t>(mAddress >> (8 * i));
    std::memcpy(packet.data + kChecksumOffset, mChecksum.data(), length);
    packet.dataSize = static_cast<std::uint32_t>(kChecksumOffset + length);
}

}  // namespace NSP
}  // namespace Task
