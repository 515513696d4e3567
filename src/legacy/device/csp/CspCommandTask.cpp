/*
 * Judges the answer to a command by its first data byte, logs a text for it and completes the task
 * on success alone.
 */
#include "legacy/device/csp/CspCommandTask.h"

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {

CspCommandTask::CspCommandTask(CspMsgId id, EndDevice* device) : CspTask(id, device) {}

std::string CspCommandTask::getName() const { return "CspCommandTask"; }

// Leaves the packet as it was handed in, which suits commands without parameters; SetDateAndTime
// overrides this to add its data.
void CspCommandTask::preparePacket(CspPacket&) {}

bool CspCommandTask::processResponsePacket(CspPacket& packet) {
    // Without a data byte there is no status; what follows the header is the checksum.
    if (packet.length == 0) return true;
    const char* text = nullptr;
    switch (packet.data[0]) {
        case CSP_ERROR_UNKNOWN:
            text = "CSP_ERROR_UNKNOWN ";
            break;
        case CSP_OK:
            text = "CSP OK response";
            break;
        case CSP_ERROR_QUERY_SIZE:
            text = "CSP ERROR QUERY SIZE";
            break;
        case CSP_ERROR_CHECKSUM:
            text = "CSP ERROR CHECKSUM";
            break;
        case CSP_ERROR_TIMEOUT:
            text = "CSP Timeout error";
            break;
        case CSP_ERROR_COMMUNICATION:
            text = "CSP Communication layer error";
            break;
        // Codes without a case of their own, such as 3 or 7, end here and count as a failure like
        // the named errors.
        default:
            text = "CSP_ERROR_UNKNOWN, bad command? ";
            break;
    }
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s", text);
    if (packet.data[0] == CSP_OK) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace Task
