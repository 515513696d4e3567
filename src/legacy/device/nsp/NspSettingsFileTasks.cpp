/*
 * Places a settings text in a request and takes one out of an answer that bears the task's subId,
 * whatever the answer's flags.
 */
#include "legacy/device/nsp/NspSettingsFileTasks.h"

#include <cstring>

#include "legacy/device/nsp/NspFirmwareTasks.h"

using namespace Parley;

namespace Task {
namespace NSP {

void SettingsWrite::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    fillRequestData(packet, 4, mText.c_str(), mText.size() + 1);
}

bool SettingsRead::processResponsePacket(NspPacket& packet) {
    if (packet.subId != mSubId) return true;
    const std::uint32_t size =
        packet.dataSize < kNspMaxDataSize ? packet.dataSize : kNspMaxDataSize;
    if (size > 4) {
        const char* text = reinterpret_cast<const char*>(packet.data + 4);
        // A 10-byte answer leaves 6 bytes to search, so a text without its zero ends there.
        const void* end = std::memchr(text, 0, size - 4);
        mText.assign(text, end ? static_cast<const char*>(end) - text : size - 4);
    } else {
        // An answer without text still counts as success.
        mText.clear();
    }
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
