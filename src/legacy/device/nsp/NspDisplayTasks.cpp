/*
 * Draws an image as a series of packets, one row each, and holds the next row back until the
 * current one has been answered. runTask runs the send loop and processResponsePacket moves mRow
 * on; they share mRow, mAnswerReceived, the retry budget and mDone. When a wait runs out, the same
 * row is sent again as long as the budget lasts.
 */
#include "legacy/device/nsp/NspDisplayTasks.h"

#include <algorithm>
#include <cstring>

#include "legacy/device/base/NspData.h"

using namespace Parley;

namespace Task {
namespace NSP {

WriteDisplay::WriteDisplay(const std::uint8_t* image, int x, int y, int rowLength, int rows,
                           EndDevice* device)
    : NspTask(NSP_MSG_ID_DEBUG, device),
      mX(x),
      mY(y),
      mRowLength(std::max(rowLength, 0)),
      mRows(std::max(rows, 0)) {
    // Both counts were clamped to 0 or more, so the cast cannot turn a negative into a huge size,
    // and the product is formed in size_t: 128 by 64 gives 8192 bytes.
    const std::size_t size = static_cast<std::size_t>(mRowLength) * mRows;
    // A given image must hold all of these bytes; null stands for zeros of the same size.
    if (image)
        mImage.assign(image, image + size);
    else
        mImage.assign(size, 0);
}

int WriteDisplay::runTask() {
    return runFrame([this] {
        mRow = 0;
        mAnswerReceived = false;
        if (mRows == 0) {
            setTaskDone(TASK_RESULT_OK);  // nothing to draw
            return;
        }
        NspPacket packet;
        packet.id = NSP_MSG_ID_DEBUG;
        packet.subId = NSP_MSG_SUBID_DISPLAY_SET;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // A full budget marks a row not sent yet, because processResponsePacket refills it
            // when it moves on; a repeat reuses the packet as it was filled.
            const bool newRow = mRetriesLeft == mMaxRetries;
            if (newRow) {
                packet.flags |= NSP_FLAG_REQUIRE_ACK;
                packet.data[0] = static_cast<std::uint8_t>(mX);
                packet.data[1] = static_cast<std::uint8_t>(mY + mRow);
                NspData::put16(packet.data + 2, static_cast<std::uint16_t>(mRowLength));
                // A row longer than a packet holds is refused by the protocol layer; only
                // what fits is copied.
                const std::size_t fits = std::min<std::size_t>(mRowLength, kNspMaxDataSize - 4);
                std::memcpy(packet.data + 4,
                            mImage.data() + static_cast<std::size_t>(mRow) * mRowLength, fits);
                // Rows are declared one byte short of their layout, as devices have taken them.
                packet.dataSize = static_cast<std::uint32_t>(mRowLength) + 3;
            }
            if (!takeFromBudget()) break;
            mAnswerReceived = false;
            if (!transmitPacket(packet, newRow)) break;
            mTimeout = configuredTimeout(kRowTimeout);
            mpTimer->restart();
        }
    });
}

bool WriteDisplay::processResponsePacket(NspPacket& packet) {
    if (packet.subId != NSP_MSG_SUBID_DISPLAY_SET) return true;
    if (packet.errorFlags & NSP_ERROR_FLAG_NOT_SUPPORTED) {
        setTaskDone(TASK_RESULT_NOT_SUPPORTED);
        return true;
    }
    if (mAnswerReceived) return true;  // the same row answered twice
    // With 3 rows the answers take mRow to 1, 2 and 3, and the third ends the task.
    if (++mRow < mRows) {
        mAnswerReceived = true;
        mRetriesLeft = mMaxRetries;
        mpTimer->restart();
    } else {
        setTaskDone(TASK_RESULT_OK);
    }
    return true;
}

}  // namespace NSP
}  // namespace Task
