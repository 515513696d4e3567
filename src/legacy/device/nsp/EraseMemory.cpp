/*
 * Builds an erase request by letting the base class prepare the packet and then writing the range
 * into it.
 */
#include "legacy/device/nsp/EraseMemory.h"

#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

EraseMemory::EraseMemory(NspMsgId id, std::uint32_t address, std::uint32_t length,
                         EndDevice* device)
    : NspCommandTask(id, NSP_MSG_SUBID_ERASE, device), mAddress(address), mLength(length) {}

std::string EraseMemory::getName() const { return "NSP::EraseMemory"; }

void EraseMemory::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    NspData::put32(packet.data, mAddress);
    NspData::put32(packet.data + 4, mLength);
    // Two 32-bit words: the address at bytes 0-3, the length at 4-7.
    packet.dataSize = 8;
}

}  // namespace NSP
}  // namespace Task
