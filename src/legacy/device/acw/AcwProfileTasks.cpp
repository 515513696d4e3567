#include "legacy/device/acw/AcwProfileTasks.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/AcwHost.h"

using namespace Parley;

namespace Task {
namespace ACW {

ReadProfile::ReadProfile(AcwMsgId id, int&, EndDevice* device)
    : AcwTask(id, device), mBuffer(kBufferSize) {}

int ReadProfile::runTask() {
    return runFrame([this] {
        mBuffer.reset();
        mAnswerReceived = false;
        mLastReplyEmpty = false;
        mPartSize = kPart;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Read profile...");
        // However the loop ends, the device is back to the short silence afterwards.
        struct IdleTimeout {
            std::shared_ptr<AcwHost> host;
            ~IdleTimeout() {
                if (host) host->setDeviceTimeout(kIdleDeviceTimeout);
            }
        } idle{mpHost};
        AcwPacket request;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            // The request is sent again only while nothing of the profile came: asked again,
            // the computer starts a profile anew (or sends the next one), and its bytes would
            // join those already here. A silence inside a profile fails the read.
            if (mAnswerReceived) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "%s: no part for %u ms after %u bytes of the profile",
                             getName().c_str(), static_cast<unsigned>(mTimeout),
                             static_cast<unsigned>(mBuffer.length()));
                setTaskDone(TASK_RESULT_ERROR_TIMEOUT);
                break;
            }
            if (!takeFromBudget()) break;
            request = AcwPacket();
            request.command = mId;
            if (!transmitPacket(request)) break;
            mTimeout = kAnswerWait;
            mpHost->setDeviceTimeout(kReadingDeviceTimeout);
            mpTimer->restart();
            mAnswerReceived = false;
            mLastReplyEmpty = false;
        }
    });
}

bool ReadProfile::processResponsePacket(AcwPacket& packet) {
    const std::uint32_t count = packet.length;
    if (count > sizeof(packet.data)) return true;
    if (!mBuffer.append(packet.data, count)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s: profile longer than %u bytes, giving up", getName().c_str(), kBufferSize);
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // The host follows every poll that delivered parts with an empty copy of the last one,
    // byte for byte the computer's own empty part. A part of 1 to 31 bytes ends the profile;
    // an empty one ends it only as the first answer to the request or right after another
    // empty one (the computer's empty part and then the host's copy of it): an empty one after
    // a full part is the end of a poll, and the profile goes on in the next.
    const bool ends = count > 0 ? count < mPartSize : !mAnswerReceived || mLastReplyEmpty;
    mAnswerReceived = true;
    mLastReplyEmpty = count == 0;
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    if (ends) setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadProfile::getData(void* destination, std::uint32_t count) const {
    return mBuffer.copyTo(destination, count);
}

}  // namespace ACW
}  // namespace Task
