/*
 * Fetches the serial text from a watch in one request and keeps it for the getters. The request is
 * 17 zeroed bytes with a 1 at offset 8. A finished, successful answer refills the buffer from
 * offset 9 on; until one arrives, getSerial gives an empty text or that of the last good answer.
 */
#include "legacy/moa/NspTaskReadDevSerialNumber.h"

#include <algorithm>
#include <cstring>

namespace Task {
namespace NSP {

namespace {
constexpr std::uint32_t kRequestSize = 17;
constexpr std::uint32_t kSelectorOffset = 8;
constexpr std::uint32_t kSerialOffset = 9;
}  // namespace

NspTaskReadDevSerialNumber::NspTaskReadDevSerialNumber(EndDevice* device)
    : NspCommandTask(Parley::NSP_MSG_ID_APP_CUSTOM, 30, device) {}

void NspTaskReadDevSerialNumber::preparePacket(Parley::NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    std::memset(packet.data, 0, kRequestSize);
    packet.data[kSelectorOffset] = 1;
    packet.dataSize = kRequestSize;
}

bool NspTaskReadDevSerialNumber::processResponsePacket(Parley::NspPacket& packet) {
    NspCommandTask::processResponsePacket(packet);
    if (!isDone() || getResult() != TASK_RESULT_OK) return true;
    mSerial.fill(0);
    // A short answer gives only the bytes it carries; the rest stays zero.
    const std::uint32_t size = std::min<std::uint32_t>(packet.dataSize, Parley::kNspMaxDataSize);
    if (size > kSerialOffset) {
        // An answer of 12 bytes gives 3 characters, one of 24 or more gives all 15. The copy stops
        // short of the sixteenth byte, whose zero ends the text for getSerial.
        const std::size_t n = std::min<std::size_t>(kSerialSize, size - kSerialOffset);
        std::memcpy(mSerial.data(), packet.data + kSerialOffset, n);
    }
    return true;
}

std::string NspTaskReadDevSerialNumber::getSerial() const {
    return std::string(reinterpret_cast<const char*>(mSerial.data()));
}

}  // namespace NSP
}  // namespace Task
