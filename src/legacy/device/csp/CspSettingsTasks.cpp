/*
 * Exchanges small setting blocks of a fixed size. A reader sends an optional selector byte and
 * keeps the first answer of exactly the block's size; a writer sends the block and lets its
 * subclass decide which answer counts as the acknowledgement. Both leave sending and repeating to
 * requestLoop, so an answer that does not fit is simply ignored and the request goes out again
 * after the wait.
 */
#include "legacy/device/csp/CspSettingsTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"

using namespace Parley;

namespace Task {
namespace CSP {

namespace {
// The acknowledgement of a write: one data byte holding 1.
bool isOk(const CspPacket& answer) { return answer.length == 1 && answer.data[0] == 1; }
}  // namespace

ReadBlock::ReadBlock(CspMsgId id, std::optional<std::uint8_t> selector, std::uint32_t shape,
                     std::uint32_t length, EndDevice* device)
    : CspTask(id, device),
      mSelector(selector),
      mShape(shape),
      mLength(length),
      mBuffer(std::max(shape, length)) {}

int ReadBlock::runTask() {
    return runFrame([this] {
        // Forgets the block of an earlier run, so getData returns 0 if this run gets no answer.
        mStored = 0;
        requestLoop(kAnswerWait);
    });
}

void ReadBlock::preparePacket(CspPacket& packet) {
    // Without a selector the request keeps its zero length; ReadSetPoint takes this path.
    if (!mSelector) return;
    packet.length = 1;
    packet.data[0] = *mSelector;
}

bool ReadBlock::processResponsePacket(CspPacket& packet) {
    if (packet.length != mShape) return true;
    std::memcpy(mBuffer.data(), packet.data, mShape);
    mStored = mShape;
    setTaskDone(TASK_RESULT_OK);
    return true;
}

std::uint32_t ReadBlock::getData(void* destination, std::uint32_t count) const {
    // The smallest limit wins: a 4-byte block read with a length of 2 yields 2 bytes even for a
    // count of 10.
    const std::uint32_t n = std::min({count, mLength, mStored});
    if (n) std::memcpy(destination, mBuffer.data(), n);
    return n;
}

WriteBlock::WriteBlock(CspMsgId id, const std::uint8_t* data, std::uint32_t length,
                       std::uint32_t shape, EndDevice* device)
    : CspTask(id, device), mData(data, data + length), mShape(shape) {}

int WriteBlock::runTask() {
    return runFrame([this] {
        // preparePacket copies mShape bytes unchecked, so the size has to be settled before the
        // loop starts. Longer data is accepted and its tail is not sent.
        if (mData.size() < mShape) {
            refuse("data shorter than the block");
            return;
        }
        requestLoop(kRequestWait);
    });
}

void WriteBlock::preparePacket(CspPacket& packet) {
    packet.length = static_cast<std::uint8_t>(mShape);
    std::memcpy(packet.data, mData.data(), mShape);
}

bool WriteBlock::processResponsePacket(CspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                 "%s: processResponsePacket, elapsed %d / %d milliseconds", getName().c_str(),
                 static_cast<int>(elapsedMilliseconds()), static_cast<int>(mTimeout));
    if (accepts(packet)) setTaskDone(TASK_RESULT_OK);
    return true;
}

bool WriteAlarms::accepts(const CspPacket& answer) const {
    // Any answer of 4 data bytes ends the write, whatever it holds, and so does the single byte 1.
    return answer.length == 4 || isOk(answer);
}

bool WriteTissueCalcSetting::accepts(const CspPacket& answer) const { return answer.length == 3; }

bool WriteSetPoint::accepts(const CspPacket& answer) const { return isOk(answer); }

void WriteDiveMode::preparePacket(CspPacket& packet) {
    packet.length = 1;
    packet.data[0] = mMode;
}

}  // namespace CSP
}  // namespace Task
