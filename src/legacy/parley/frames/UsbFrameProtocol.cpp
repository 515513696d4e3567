/*
 * Cuts a packet into numbered frames on the way down and, on the way up, collects them in slots by
 * number until as many have come as the first frame announced, then joins them. Received bytes run
 * through a state machine: header, data, trailer, then the wait for a further frame. A bad
 * checksum or header number gives up the packet and waits for a new first frame. One recursive
 * mutex stays held while packets pass to the neighbouring layers, so a layer above may send from
 * within its receivePacket on the same thread.
 */
#include "legacy/parley/frames/UsbFrameProtocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/base/ProtocolPacket.h"

namespace Parley {

namespace {
constexpr uint8_t kFirstMarker = 0x5D;
constexpr uint8_t kFurtherMarker = 0x5E;
}  // namespace

UsbFrameProtocol::UsbFrameProtocol(unsigned bufferSize) : ProtocolBase(kCatalogueName) {
    mAssembly.reserve(bufferSize);
}

int UsbFrameProtocol::transmitPacket(ProtocolPacket* packet) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    packet->resetRead();
    const uint32_t length = packet->getDataAvailable();
    // Rounds up: 120 bytes give (120 + 53) / 54 = 3 frames, holding 54, 54 and 12 bytes; an empty
    // packet gives 0 and sends nothing.
    const uint32_t frameCount = (length + kMaxFrameData - 1) / kMaxFrameData;
    if (frameCount > 0xFFFF) return -1;  // the count does not fit its 16-bit field
    uint8_t data[kMaxFrameData];
    for (uint32_t number = 0; packet->hasData(); ++number) {
        const uint32_t n = packet->getData(data, kMaxFrameData);
        // The first of three frames carries 3 here, the others 1 and 2; the marker tells the
        // receiver which meaning applies.
        const uint16_t field = static_cast<uint16_t>(number == 0 ? frameCount : number);
        const uint8_t header[4] = {number == 0 ? kFirstMarker : kFurtherMarker,
                                   static_cast<uint8_t>(n), static_cast<uint8_t>(field),
                                   static_cast<uint8_t>(field >> 8)};
        const uint16_t headerCrc = crc16(0xFFFF, header, 4);
        // Continues from the header CRC, so it covers the four header bytes and the data but not
        // the two bytes of the header CRC itself.
        const uint16_t frameCrc = crc16(headerCrc, data, n);
        ProtocolPacket frame(6 + n + 2);
        frame.put(header, 4);
        frame.put(static_cast<uint8_t>(headerCrc));
        frame.put(static_cast<uint8_t>(headerCrc >> 8));
        frame.put(data, n);
        frame.put(static_cast<uint8_t>(frameCrc));
        frame.put(static_cast<uint8_t>(frameCrc >> 8));
        const int result = lower->transmitPacket(&frame);
        if (result != 0) return result;
    }
    return 0;
}

int UsbFrameProtocol::receivePacket(ProtocolPacket* packet) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // receiveByte stands left of the && below, so bytes after a failed delivery are still
    // processed.
    bool delivered = true;
    while (packet->hasData()) delivered = receiveByte(packet->get()) && delivered;
    return delivered ? 0 : -1;
}

void UsbFrameProtocol::resetReceive() {
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        // The slots may keep old data: the next valid first header empties them. The lock ends
        // with this block, before the lower layer is called.
        mState = State::WaitFirst;
    }
    if (const std::shared_ptr<ProtocolBase> lower = getLowerLayer()) lower->resetReceive();
}

void UsbFrameProtocol::startHeader(uint8_t marker, State state) {
    mHeader[0] = marker;
    // The marker is the first header byte, as the header CRC covers it too.
    mCount = 1;
    mAssembly.clear();
    mState = state;
}

bool UsbFrameProtocol::receiveByte(uint8_t byte) {
    switch (mState) {
        case State::WaitFirst:
            if (byte == kFirstMarker) startHeader(byte, State::FirstHeader);
            return true;
        case State::WaitFurther:
            // A new first frame means the rest of the old packet was lost: its slots would
            // otherwise be filled by the frames of the next packet.
            if (byte == kFirstMarker) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "UsbFrameProtocol: new packet starts, dropping %u of %u frames",
                             mFramesReceived, mFrameCount);
                startHeader(byte, State::FirstHeader);
            } else if (byte == kFurtherMarker) {
                startHeader(byte, State::FurtherHeader);
            }
            return true;
        case State::FirstHeader:
        case State::FurtherHeader:
            mHeader[mCount++] = byte;
            if (mCount == sizeof mHeader) headerComplete();
            return true;
        case State::Data:
            mAssembly.push_back(byte);
            mCrc = crc16(mCrc, byte);
            if (++mCount == mFrameLength) {
                mState = State::Trailer;
                mCount = 0;
            }
            return true;
        case State::Trailer:
            mTrailer[mCount++] = byte;
            if (mCount == sizeof mTrailer) return trailerComplete();
            return true;
    }
    return true;
}

void UsbFrameProtocol::headerComplete() {
    // Checked on its own before any data is read, so a damaged length or number is not acted on.
    const uint16_t computed = crc16(0xFFFF, mHeader, 4);
    const uint16_t received = static_cast<uint16_t>(mHeader[4] | (mHeader[5] << 8));
    if (computed != received) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "UsbFrameProtocol: header checksum mismatch 0x%02x != 0x%02x", computed,
                     received);
        mState = State::WaitFirst;
        return;
    }
    const unsigned field = mHeader[2] | (mHeader[3] << 8);
    if (mState == State::FirstHeader) {
        if (field == 0) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "UsbFrameProtocol: header frame count invalid %02d", field);
            mState = State::WaitFirst;
            return;
        }
        mFrameCount = field;
        mFramesReceived = 0;
        // The slots of the previous packet are released only here, even if it was delivered long
        // before.
        emptySlots();
        mFrameIndex = 0;
    } else {
        // Number 0 is the first frame's slot: a further frame may not take it.
        if (field == 0 || field >= mFrameCount) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "UsbFrameProtocol: header packet num invalid %02d > %02d", field,
                         mFrameCount);
            mState = State::WaitFirst;
            return;
        }
        mFrameIndex = field;
    }
    // The frame CRC goes on from the header CRC, matching transmitPacket.
    mCrc = computed;
    mFrameLength = mHeader[1];
    mCount = 0;
    // A frame without data must skip Data, which compares the count only after adding a byte.
    mState = mFrameLength == 0 ? State::Trailer : State::Data;
}

bool UsbFrameProtocol::trailerComplete() {
    const uint16_t received = static_cast<uint16_t>(mTrailer[0] | (mTrailer[1] << 8));
    if (received != mCrc) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "frame checksum mismatch 0x%02x != 0x%02x", received, mCrc);
        mState = State::WaitFirst;
        return true;
    }
    // Grows to the number that came, not to the announced count: a lone first frame announcing
    // 65535 makes at most one slot. Growing only after the checksum has passed keeps damaged
    // frames from making slots.
    if (mFrameIndex >= mSlots.size()) {
        mSlotsTouched += mFrameIndex + 1 - mSlots.size();
        mSlots.resize(mFrameIndex + 1);
        mSlotFilled.resize(mFrameIndex + 1, false);
    }
    // A repeated frame replaces the slot's data but is listed only once in mFilled.
    if (!mSlotFilled[mFrameIndex]) {
        mSlotFilled[mFrameIndex] = true;
        mFilled.push_back(mFrameIndex);
    }
    mSlots[mFrameIndex].swap(mAssembly);
    mAssembly.clear();
    // Repeats count too: frames 0, 1 and 1 of three reach the count, and deliver then finds slot 2
    // empty and drops the packet.
    ++mFramesReceived;
    if (mFramesReceived < mFrameCount) {
        mState = State::WaitFurther;
        return true;
    }
    // Set before the delivery, so the receiver is ready for a new packet even if the upper layer
    // throws.
    mState = State::WaitFirst;
    return deliver();
}

std::uint64_t UsbFrameProtocol::slotsTouched() const {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mSlotsTouched;
}

void UsbFrameProtocol::emptySlots() {
    for (const unsigned index : mFilled) {
        // Swapping with a temporary gives the memory back, which clear() would not. mSlots itself
        // does not shrink, so the numbers in mFilled stay valid.
        std::vector<uint8_t>().swap(mSlots[index]);
        mSlotFilled[index] = false;
    }
    mSlotsTouched += mFilled.size();
    mFilled.clear();
}

bool UsbFrameProtocol::deliver() {
    // Every frame counted fills a slot, so the count of frames bounds this walk.
    size_t total = 0;
    // The first pass checks and sums, so a gap is found before anything is joined and the packet
    // is sized once. The size test catches missing numbers past the highest slot made so far.
    for (unsigned i = 0; i < mFrameCount; ++i) {
        if (i >= mSlotFilled.size() || !mSlotFilled[i]) {
            // A frame came twice and another never did.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "UsbFrameProtocol: subframe data is missing");
            // Still true, as false is kept for a missing upper layer.
            return true;
        }
        total += mSlots[i].size();
    }
    ProtocolPacket packet(static_cast<uint32_t>(total));
    // Joins by frame number, whatever order the further frames arrived in.
    for (unsigned i = 0; i < mFrameCount; ++i) {
        packet.put(mSlots[i].data(), static_cast<uint32_t>(mSlots[i].size()));
    }
    const std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) {
        missingUpperLayer();
        return false;
    }
    upper->receivePacket(&packet);
    return true;
}

}  // namespace Parley
