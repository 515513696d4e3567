/*
 * Builds the free-dive clearing request and accepts its answer by length alone, without looking at
 * the bytes.
 */
#include "legacy/device/csp/CspHistoryTasks.h"

using namespace Parley;

namespace Task {
namespace CSP {

int ClearHistFreeDive::runTask() {
    return runFrame([this] { requestLoop(kAnswerWait); });
}

void ClearHistFreeDive::preparePacket(CspPacket& packet) {
    packet.length = mLength;
    // With a length of zero the code is not sent either.
    if (mLength) packet.data[0] = mCode;
}

bool ClearHistFreeDive::processResponsePacket(CspPacket& packet) {
    if (packet.length == 4 || packet.length == 1) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace CSP
}  // namespace Task
