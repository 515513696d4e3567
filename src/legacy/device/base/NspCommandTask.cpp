/*
 * Sends a bare NSP command and ends successfully once a reply with its sub-id carries the
 * acknowledge flag.
 */
#include "legacy/device/base/NspCommandTask.h"

using namespace Parley;

namespace Task {

NspCommandTask::NspCommandTask(NspMsgId id, std::uint8_t subId, EndDevice* device)
    : NspTask(id, device), mSubId(subId) {}

std::string NspCommandTask::getName() const { return "NspCommandTask"; }

void NspCommandTask::preparePacket(NspPacket& packet) {
    packet.subId = static_cast<std::uint8_t>(mSubId);
    packet.flags |= NSP_FLAG_REQUIRE_ACK;
}

bool NspCommandTask::processResponsePacket(NspPacket& packet) {
    // Other replies leave the task running, so the wait and resend in NspTask::runTask continue.
    if (packet.subId == mSubId && (packet.flags & NSP_FLAG_ACK)) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace Task
