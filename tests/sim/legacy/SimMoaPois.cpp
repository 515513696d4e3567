/*
 * Keeps one block of points of interest as plain bytes and answers the requests that count, erase,
 * read and write it. A read names its position and gets the next piece, so no read state is kept
 * between requests. A write is gathered in a pending buffer, which replaces the served block at
 * the final packet. Requests are refused until a block, even an empty one, has been set, and one
 * mutex guards all state.
 */
#include "SimMoaPois.h"

#include <algorithm>

#include "SimBytes.h"
#include "SimNspDevice.h"

namespace legacysim {

namespace {

// Position (4), final and first flags, the 8-byte stream header, then the records.
constexpr std::size_t kWriteOverhead = 14;

NspMessage ack(const NspMessage& request, Bytes data = {}) {
    NspMessage answer = SimNspDevice::answerTo(request, request.subId);
    answer.data = std::move(data);
    return answer;
}

}  // namespace

// The count is taken as given and not checked against the block. Earlier writes stay in the
// written list.
void SimMoaPois::set(Bytes block, std::uint16_t count) {
    std::lock_guard<std::mutex> guard(mMutex);
    mBlock = std::move(block);
    mCount = count;
    mActive = true;
}

bool SimMoaPois::active() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mActive;
}

Bytes SimMoaPois::block() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mBlock;
}

std::vector<Bytes> SimMoaPois::written() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mWritten;
}

bool SimMoaPois::request(const NspMessage& request, std::size_t portion,
                         std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mActive) return false;
    switch (request.subId) {
        case 2: {
            Bytes data;
            put16(data, mCount);
            answers.push_back(ack(request, data));
            return true;
        }
        // An erase leaves the POIs active: later reads get an empty final piece, and the list of
        // written blocks is kept.
        case 4:
            mBlock.clear();
            mCount = 0;
            answers.push_back(ack(request));
            return true;
        case 36: {
            // The answer holds the position after the piece, a final flag and the bytes. A block
            // of 250 with a portion of 100 gives positions 100, 200 and 250, the last with flag 1.
            // A position past the end is cut to the end, and a portion of 0 counts as 1 so that a
            // read moves on.
            const std::size_t at = std::min<std::size_t>(get32(request.data, 0), mBlock.size());
            const std::size_t n = std::min(std::max<std::size_t>(1, portion), mBlock.size() - at);
            Bytes data;
            put32(data, static_cast<std::uint32_t>(at + n));
            put16(data, at + n == mBlock.size() ? 1 : 0);
            data.insert(data.end(), mBlock.begin() + static_cast<std::ptrdiff_t>(at),
                        mBlock.begin() + static_cast<std::ptrdiff_t>(at + n));
            answers.push_back(ack(request, data));
            return true;
        }
        case 37: {
            if (request.data.size() < kWriteOverhead) return false;
            const bool final = request.data[4] != 0;
            const bool first = request.data[5] != 0;
            // The first packet starts the buffer anew with its stream header. Later packets add
            // just what follows offset 14, so the header stands once in the block.
            if (first) mPending.assign(request.data.begin() + 6, request.data.begin() + 14);
            mPending.insert(mPending.end(), request.data.begin() + kWriteOverhead,
                            request.data.end());
            if (final) {
                mWritten.push_back(mPending);
                mBlock = mPending;
                mCount = std::max<std::uint16_t>(mCount, 1);
            }
            answers.push_back(ack(request));
            return true;
        }
        default:
            return false;
    }
}

}  // namespace legacysim
