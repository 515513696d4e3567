/*
 * Moves a whole gas table in a single packet, in either direction. A read sends a short request,
 * keeps the reply in mBuffer and hands it over through getData once the run is done. A write
 * copies the caller's table when it is built, then sends and repeats it from its own loop until an
 * accepting answer arrives or the budget is spent.
 */
#include "legacy/device/csp/CspMixtureTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace CSP {

namespace {
// The read request declares three data bytes; the device takes them as zeros.
constexpr std::uint8_t kReadRequestLength = 3;
}  // namespace

ReadMixtures::ReadMixtures(CspMsgId id, std::uint32_t length, EndDevice* device)
    : CspTask(id, device), mLength(length), mRemaining(length), mBuffer(length) {}

int ReadMixtures::runTask() {
    return runFrame([this] {
        // Reset inside the frame, so a repeated run does not start from the counts of the last
        // one.
        mRemaining = mLength;
        mReceived = 0;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Read %d bytes from 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(mLength), 0u, mLength - 1);
        requestLoop(kAnswerWait);
    });
}

void ReadMixtures::preparePacket(CspPacket& packet) { packet.length = kReadRequestLength; }

bool ReadMixtures::processResponsePacket(CspPacket& packet) {
    // Replies under four bytes are passed over, and the task stays open.
    if (packet.length < 4) return true;
    // Bounded by the buffer's size: with a length of 32, a 40-byte reply is cut to 32. A 20-byte
    // reply also completes the task, with progress at 0.625.
    const std::uint32_t count = std::min<std::uint32_t>(packet.length, mLength);
    if (count) std::memcpy(mBuffer.data(), packet.data, count);
    mReceived = count;
    mRemaining = mLength - count;
    updateProgress(mLength ? static_cast<float>(mReceived) / static_cast<float>(mLength) : 1.0f);
    mRetriesLeft = mMaxRetries;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

// Copies no more than was received and returns that count; the rest of the destination is not
// touched.
std::uint32_t ReadMixtures::getData(void* destination, std::uint32_t count) const {
    const std::uint32_t n = std::min(count, mReceived);
    if (n) std::memcpy(destination, mBuffer.data(), n);
    return n;
}

WriteMixtures::WriteMixtures(CspMsgId id, const std::uint8_t* data, std::uint32_t length,
                             EndDevice* device)
    : CspTask(id, device), mData(data, data + length) {}

int WriteMixtures::runTask() {
    return runFrame([this] {
        const std::uint32_t length = static_cast<std::uint32_t>(mData.size());
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: Write %d bytes to 0x%04x - 0x%04x",
                     getName().c_str(), static_cast<int>(length), 0u, length - 1);
        // Checked before the cast below, which would otherwise cut the length to one byte.
        if (length > kMaxData) {
            refuse("table longer than one packet");
            return;
        }
        auto request = std::make_unique<CspPacket>();
        request->id = mId;
        request->length = static_cast<std::uint8_t>(length);
        if (length) std::memcpy(request->data, mData.data(), length);
        while (!mDone) {
            // Answers are handled inside poll, so mDone may have changed by the time it returns.
            if (!poll() || mDone) break;
            if (!waitIsOver()) continue;
            if (mTimeout != 0)
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "%s: runTask timeouted, elapsed %d / %d milliseconds",
                             getName().c_str(), static_cast<int>(elapsedMilliseconds()),
                             static_cast<int>(mTimeout));
            // Each send, the first included, is paid for beforehand; when nothing is left, the
            // loop ends without sending.
            if (!takeFromBudget()) break;
            if (!transmitPacket(*request)) break;
            // Set after the send, so the wait for an answer does not include the time spent
            // sending.
            mTimeout = kRequestWait;
            mpTimer->restart();
        }
    });
}

bool WriteMixtures::processResponsePacket(CspPacket& packet) {
    const bool ok = packet.length == 1 && packet.data[0] == 1;
    // Accepted are a lone byte 1 or an answer of one byte or more that starts with the request's
    // message id; anything else is ignored and the loop goes on.
    if (!ok && !(packet.length >= 1 && packet.data[0] == mId)) return true;
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    mpTimer->restart();
    mRetriesLeft = mMaxRetries;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace CSP
}  // namespace Task
