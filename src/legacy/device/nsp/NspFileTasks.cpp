/*
 * Builds the requests for a device's files and directories and takes in the answers that carry
 * data. The plain commands only fill one packet, mostly through fillRequestData, which also sets
 * the declared size. FileRead and DirectoryRead run their own loops: a request goes out,
 * processResponsePacket stores the portion and sets mAnswerReceived, and the loop then asks for
 * the next portion without waiting for the timeout. Answers are checked against the packet and the
 * buffers before anything is copied from them.
 */
#include "legacy/device/nsp/NspFileTasks.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspData.h"
#include "legacy/device/nsp/NspFirmwareTasks.h"
#include "legacy/device/nsp/NspStreamFraming.h"

using namespace Parley;

namespace Task {
namespace NSP {

// Bytes 0-3 stay free for derived commands. The declared size counts them and the terminating
// zero: the path "a.txt" gives 4 + 5 + 1 = 10.
void FilePathCommand::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    fillRequestData(packet, 4, mPath.c_str(), mPath.size() + 1);
}

void FileOpen::preparePacket(NspPacket& packet) {
    FilePathCommand::preparePacket(packet);
    // The mode goes into the four bytes in front of the path, which the declared size already
    // covers.
    NspData::put32(packet.data, mMode);
}

FileWrite::FileWrite(const std::uint8_t* data, std::uint32_t length, EndDevice* device)
    : NspCommandTask(NSP_MSG_ID_FILE, NSP_MSG_SUBID_FILE_WRITE, device),
      mData(data ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>()) {}

// The length stands at bytes 4-7 and the data follows from byte 8, so 100 bytes to write declare a
// packet of 108.
void FileWrite::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    NspData::put32(packet.data + 4, static_cast<std::uint32_t>(mData.size()));
    fillRequestData(packet, 8, mData.data(), mData.size());
}

void FileSeek::preparePacket(NspPacket& packet) {
    NspCommandTask::preparePacket(packet);
    NspData::put32(packet.data, mPosition);
    // Eight bytes are declared although the position takes only the first four.
    packet.dataSize = 8;
}

void FileSize::preparePacket(NspPacket& packet) {
    packet.subId = NSP_MSG_SUBID_FILE_SIZE;
    packet.flags |= NSP_FLAG_REQUIRE_ACK;
    packet.dataSize = 0;
}

bool FileSize::processResponsePacket(NspPacket& packet) {
    // Anything but an acknowledged answer to this request is passed over and the task stays open.
    if (packet.subId != NSP_MSG_SUBID_FILE_SIZE || !(packet.flags & NSP_FLAG_ACK)) return true;
    // The size lies at bytes 4-7; an answer without them tells nothing.
    if (packet.dataSize < 8) return true;
    mSize = NspData::get32(packet.data + 4);
    setTaskDone(TASK_RESULT_OK);
    return true;
}

FileRead::FileRead(std::uint32_t size, EndDevice* device)
    : NspTask(NSP_MSG_ID_FILE, device), mSize(size), mBuffer(size), mRemaining(size) {}

int FileRead::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        // One answer carries its offset and count and at most one packet of bytes behind them.
        mChunkLimit = std::min(mpDevice->getMaxDataSize(), kNspMaxDataSize - 8);
        mRemaining = mSize;
        mReceived = 0;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: FileRead %d bytes",
                     getName().c_str(), static_cast<int>(mSize));
        // A size of 0 is let through: one request for 0 bytes goes out, and its answer leaves
        // nothing remaining and ends the task.
        if (mChunkLimit == 0 && mSize != 0) {
            // Chunks of nothing would never get anywhere.
            setTaskDone(TASK_RESULT_ERROR);
            return;
        }
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = NSP_MSG_SUBID_FILE_READ;
        packet.dataSize = 8;
        bool sent = false;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            // A new request is built for the first send and after an answer; when the wait merely
            // ran out, the packet goes out again with the same offset and count.
            const bool fresh = !sent || mAnswerReceived;
            if (fresh) {
                packet.flags = NSP_FLAG_REQUIRE_ACK;
                NspData::put32(packet.data, mBaseOffset + mReceived);
                // With 1000 bytes to read and a chunk limit of 400, the requests ask for 400, 400
                // and 200.
                NspData::put32(packet.data + 4, std::min(mRemaining, mChunkLimit));
            }
            if (!takeFromBudget()) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s: Too many retries",
                             getName().c_str());
                break;
            }
            if (!transmitPacket(packet, fresh)) break;
            sent = true;
            mTimeout = configuredTimeout(kDefaultReadTimeout);
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool FileRead::processResponsePacket(NspPacket& packet) {
    if (packet.subId != NSP_MSG_SUBID_FILE_READ || !(packet.flags & NSP_FLAG_ACK)) return true;
    // Once a portion is taken, further answers are dropped until the next request is out, so a
    // repeated one cannot be counted twice.
    if (mAnswerReceived) return true;
    // The answer is outside input: its count must lie within what it holds and what is left,
    // and its range within the buffer, in 64 bits so that no sum wraps.
    const std::uint64_t size = std::min<std::uint32_t>(packet.dataSize, kNspMaxDataSize);
    if (size < 8) return true;
    const std::uint32_t offset = NspData::get32(packet.data);
    const std::uint64_t count = NspData::get32(packet.data + 4);
    // The count is checked before the range because a short answer may claim more bytes than it
    // holds; an answer refused here leaves the state alone, and the timeout leads to a repeat.
    if (size < 8 + count || count > mRemaining || offset < mBaseOffset) return true;
    const std::uint64_t at = std::uint64_t{offset} - mBaseOffset;
    if (at + count > mSize) return true;
    if (count) std::memcpy(mBuffer.data() + at, packet.data + 8, static_cast<std::size_t>(count));
    const std::uint32_t before = mReceived;
    // The end of this portion, not a running sum: 400 bytes at offset 400 of 1000 give 800
    // received and 200 remaining. The next request starts from this end.
    mReceived = static_cast<std::uint32_t>(at + count);
    mRemaining = mSize - mReceived;
    mAnswerReceived = true;
    mpTimer->restart();
    // Only an answer that brings the end of the data further buys more sends; one that
    // brings nothing new cannot keep the task going for ever.
    if (mReceived > before) mRetriesLeft = mMaxRetries;
    updateProgress(mSize ? static_cast<float>(mReceived) / static_cast<float>(mSize) : 1.0f);
    if (mRemaining == 0) setTaskDone(TASK_RESULT_OK);
    return true;
}

// The destination needs room for the smaller of the two lengths. Bytes that no answer has filled
// read as zero, since the buffer is created at full size and zeroed.
void FileRead::getData(std::uint8_t* destination, std::uint32_t length) const {
    const std::uint32_t n = std::min(length, mSize);
    if (n) std::memcpy(destination, mBuffer.data(), n);
}

int DirectoryRead::runTask() {
    return runFrame([this] {
        mAnswerReceived = false;
        mAnswerBytes = 0;
        mAnswers = 0;
        NspPacket packet;
        packet.id = static_cast<std::uint8_t>(mId);
        packet.subId = NSP_MSG_SUBID_FILE_DIRECTORY_READ;
        // The request carries no position, so it is the device that keeps track of which part of
        // the listing comes next.
        packet.dataSize = 0;
        bool sent = false;
        while (!mDone) {
            if (!poll() || mDone) break;
            if (!waitIsOver() && !mAnswerReceived) continue;
            packet.flags |= NSP_FLAG_REQUIRE_ACK;
            // The first request and every one after an answer ask for the next part.
            const bool fresh = !sent || mAnswerReceived;
            if (!takeFromBudget()) break;
            if (!transmitPacket(packet, fresh)) break;
            sent = true;
            mTimeout = configuredTimeout(kDefaultTimeout);
            mpTimer->restart();
            mAnswerReceived = false;
        }
    });
}

bool DirectoryRead::processResponsePacket(NspPacket& packet) {
    if (packet.subId != NSP_MSG_SUBID_FILE_DIRECTORY_READ || !(packet.flags & NSP_FLAG_ACK))
        return true;
    if (mAnswerReceived) return true;
    // The declared size may exceed what a packet can hold, so the parsing below is bounded by the
    // smaller value.
    const std::uint32_t size = std::min<std::uint32_t>(packet.dataSize, kNspMaxDataSize);
    mAnswerBytes += size;
    // Both limits are tested before parsing, so a device that never ends its listing cannot grow
    // mEntries without bound; exactly kMaxChainAnswers answers are still accepted.
    if (++mAnswers > kMaxChainAnswers) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: more than %u answers, giving up",
                     getName().c_str(), static_cast<unsigned>(kMaxChainAnswers));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    if (mAnswerBytes > kMaxChainData) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: answers exceed %u bytes, giving up",
                     getName().c_str(), static_cast<unsigned>(kMaxChainData));
        setTaskDone(TASK_RESULT_ERROR);
        return true;
    }
    // The entry count stands at bytes 0-3, the end mark is the lowest bit of byte 4, and entries
    // start at byte 8. An answer too short for a field counts as having no entries or no end mark.
    const std::uint32_t count = size >= 4 ? NspData::get32(packet.data) : 0;
    const bool last = size >= 5 && (packet.data[4] & 1);
    std::uint32_t at = 8;
    std::uint32_t added = 0;
    // The count is the device's claim; the check inside is what bounds the loop, as an entry takes
    // at least 9 bytes.
    for (; added < count; ++added) {
        // Type, name length, the name and its terminating zero must lie within the answer.
        const std::uint64_t nameLength = at + 8 <= size ? NspData::get32(packet.data + at + 4) : 0;
        // An entry takes 4 bytes of type, 4 of length, the name and a zero. A 5-letter name at
        // byte 8 thus needs 14 bytes and the next entry starts at 22. The 64-bit sum keeps a huge
        // length from wrapping past the check.
        if (at + 8 > size || std::uint64_t{at} + 9 + nameLength > size) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "%s: entry %u of %u runs past the answer (%u bytes), ignoring the rest",
                         getName().c_str(), static_cast<unsigned>(added),
                         static_cast<unsigned>(count), static_cast<unsigned>(size));
            break;
        }
        DirEntry entry;
        entry.type = static_cast<std::int32_t>(NspData::get32(packet.data + at));
        const char* name = reinterpret_cast<const char*>(packet.data + at + 8);
        // A zero inside the declared length cuts the name short, but the step to the next entry
        // still uses the full declared length.
        const void* zero = std::memchr(name, 0, static_cast<std::size_t>(nameLength));
        entry.name.assign(name, zero ? static_cast<const char*>(zero) - name
                                     : static_cast<std::size_t>(nameLength));
        mEntries.push_back(std::move(entry));
        at += static_cast<std::uint32_t>(9 + nameLength);
    }
    mAnswerReceived = true;
    mpTimer->restart();
    // An answer without entries that does not end the listing buys no further sends.
    if (added > 0 || last) mRetriesLeft = mMaxRetries;
    if (last) setTaskDone(TASK_RESULT_OK);
    return true;
}

}  // namespace NSP
}  // namespace Task
