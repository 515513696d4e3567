/*
 * Sets the ephemeris write's own timeout whenever one of its packets is prepared.
 */
#include "legacy/wren/SkyCuffTasks.h"

#include "core/common/DebugLog.h"

namespace Task {
namespace NSP {

void NspTaskWriteSgee::preparePacket(Parley::NspPacket& packet) {
    WriteMemory::preparePacket(packet);
    // Follows the base call, so this value stands whatever the base left.
    mTimeout = kPacketTimeout;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "%s: setting timeout %d", getName().c_str(),
                 static_cast<int>(mTimeout));
}

}  // namespace NSP
}  // namespace Task
