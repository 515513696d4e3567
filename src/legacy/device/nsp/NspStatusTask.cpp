/*
 * Screens answers by size before the base class judges them, then keeps a bounded copy of a
 * successful one for the getters.
 */
#include "legacy/device/nsp/NspStatusTask.h"

#include <algorithm>
#include <cstring>

#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

bool NspStatusTask::processResponsePacket(NspPacket& packet) {
    if (packet.dataSize < mNeeded || packet.dataSize > kNspMaxDataSize) return true;
    NspCommandTask::processResponsePacket(packet);
    if (mDone && mResult == TASK_RESULT_OK) {
        mData.fill(0);
        // mKept must not exceed mData's 8 bytes.
        std::memcpy(mData.data(), packet.data, std::min(packet.dataSize, mKept));
    }
    return true;
}

std::uint32_t AppStatus::getValue() const { return NspData::get32(getData().data()); }

}  // namespace NSP
}  // namespace Task
