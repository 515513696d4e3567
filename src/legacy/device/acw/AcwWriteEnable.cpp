/*
 * Sends a request whose length field holds a fixed value, and succeeds on the first answer.
 */
#include "legacy/device/acw/AcwWriteEnable.h"

using namespace Parley;

namespace Task {
namespace ACW {

void WriteEnable::preparePacket(AcwPacket& packet) { packet.length = 0xA5; }

bool WriteEnable::processResponsePacket(AcwPacket&) {
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace ACW
}  // namespace Task
