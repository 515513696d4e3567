/*
 * Builds and cuts the two layers of the wire format: messages with a length header, and USB frames
 * that carry a packet in checked pieces. Both readers work alike: `feed` appends to a buffer and
 * moves each finished item to a queue, and `next` hands them out in order, returning false when
 * none is left. Input may be split at any byte, since an unfinished item stays buffered until more
 * arrives.
 */
#include "SimFraming.h"

#include <algorithm>

#include "SimBytes.h"

namespace legacysim {

namespace {

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t length, std::uint16_t seed) {
    std::uint16_t crc = seed;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte enters at the top of the register, so bits are taken highest first. Passing an
        // earlier result as the seed continues that CRC as if the two blocks were one.
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

Bytes NspMessage::toBytes() const {
    Bytes out{id, subId, flags, errorFlags};
    put16(out, connectionId);
    put16(out, packetNumber);
    const auto size = static_cast<std::uint32_t>(data.size());
    // The size goes out low byte first: 1044 (0x0414) becomes 14 04 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void NspStream::feed(const std::uint8_t* data, std::size_t length) {
    mBuffer.insert(mBuffer.end(), data, data + length);
    while (mBuffer.size() >= NspMessage::kHeaderSize) {
        const std::uint8_t* h = mBuffer.data();
        const std::uint32_t size = static_cast<std::uint32_t>(h[8]) | (h[9] << 8) | (h[10] << 16) |
                                   (static_cast<std::uint32_t>(h[11]) << 24);
        // Such a size cannot be a real header, and without it the next message's start is unknown,
        // so the whole buffer goes. Messages already queued stay available.
        if (size > NspMessage::kMaxData) {
            mBuffer.clear();
            return;
        }
        if (mBuffer.size() < NspMessage::kHeaderSize + size) return;
        NspMessage message;
        message.id = h[0];
        message.subId = h[1];
        message.flags = h[2];
        message.errorFlags = h[3];
        message.connectionId = get16(h + 4);
        message.packetNumber = get16(h + 6);
        // `h` points into the buffer, so the data has to be copied out before the erase below
        // moves the bytes.
        message.data.assign(h + NspMessage::kHeaderSize, h + NspMessage::kHeaderSize + size);
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + NspMessage::kHeaderSize + size);
        mReady.push_back(std::move(message));
    }
}

bool NspStream::next(NspMessage& message) {
    if (mReady.empty()) return false;
    message = std::move(mReady.front());
    mReady.pop_front();
    return true;
}

Bytes UsbFrames::encode(const Bytes& packet) {
    Bytes out;
    // Rounds up: 120 bytes need (120 + 53) / 54 = 3 frames, of 54, 54 and 12 bytes. An empty
    // packet yields no frames.
    const std::size_t count = (packet.size() + kMaxFrameData - 1) / kMaxFrameData;
    for (std::size_t frame = 0, offset = 0; offset < packet.size(); ++frame) {
        const std::size_t n = std::min(kMaxFrameData, packet.size() - offset);
        Bytes header{static_cast<std::uint8_t>(frame == 0 ? 0x5D : 0x5E),
                     static_cast<std::uint8_t>(n)};
        // The first frame carries the total and the others their index, so three frames are
        // numbered 3, 1, 2.
        put16(header, static_cast<std::uint16_t>(frame == 0 ? count : frame));
        const std::uint16_t headerCrc = crc16(header.data(), 4);
        // Seeded with the header's CRC, this covers header and data but not the two header CRC
        // bytes between them.
        const std::uint16_t dataCrc = crc16(packet.data() + offset, n, headerCrc);
        out.insert(out.end(), header.begin(), header.end());
        put16(out, headerCrc);
        out.insert(out.end(), packet.begin() + static_cast<long>(offset),
                   packet.begin() + static_cast<long>(offset + n));
        put16(out, dataCrc);
        offset += n;
    }
    return out;
}

void UsbFrames::feed(const std::uint8_t* data, std::size_t length) {
    mBuffer.insert(mBuffer.end(), data, data + length);
    parse();
}

void UsbFrames::parse() {
    for (;;) {
        // Skip to a marker that may start the next frame.
        const std::uint8_t wanted = mInPacket ? 0x5E : 0x5D;
        std::size_t start = 0;
        while (start < mBuffer.size() && mBuffer[start] != wanted) ++start;
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<long>(start));
        if (mBuffer.size() < 6) return;
        const std::uint8_t* f = mBuffer.data();
        const std::uint16_t headerCrc = crc16(f, 4);
        if (get16(f + 4) != headerCrc) {
            mInPacket = false;
            // The marker value can also occur inside data, so only this one byte is dropped and
            // the search resumes right behind it. The packet being collected is given up.
            mBuffer.erase(mBuffer.begin());
            continue;
        }
        const std::size_t n = f[1];
        // Six bytes of header with its CRC, the data, and two bytes of data CRC must all be
        // present.
        if (mBuffer.size() < 6 + n + 2) return;
        const bool ok = get16(f + 6 + n) == crc16(f + 6, n, headerCrc);
        const std::uint16_t number = get16(f + 2);
        Bytes payload(f + 6, f + 6 + n);
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<long>(6 + n + 2));
        if (!ok) {
            mInPacket = false;
            continue;
        }
        if (!mInPacket) {
            // A first frame announcing no frames would leave no slot for its own payload.
            if (number == 0) continue;
            mSlots.assign(number, Bytes());
            mFilled = 0;
            mSlots[0] = std::move(payload);
            mInPacket = true;
        } else {
            if (number >= mSlots.size()) {
                mInPacket = false;
                continue;
            }
            mSlots[number] = std::move(payload);
        }
        // The first frame counts too, so a packet announced as one frame is complete at once.
        if (++mFilled < mSlots.size()) continue;
        Bytes packet;
        for (const Bytes& slot : mSlots) packet.insert(packet.end(), slot.begin(), slot.end());
        mReady.push_back(std::move(packet));
        mInPacket = false;
    }
}

bool UsbFrames::next(Bytes& packet) {
    if (mReady.empty()) return false;
    packet = std::move(mReady.front());
    mReady.pop_front();
    return true;
}

}  // namespace legacysim
