/*
 * Plays the adapter's end of a framed byte link. Incoming bytes are gathered until whole frames
 * can be cut out, and their answers are returned from the receiving call itself. Attach, detach
 * and raw bytes wait in an outgoing buffer until the link collects them. One mutex guards both
 * buffers and the records, and it stays held while the slave handles its bytes.
 */
#include "SimFapAdapter.h"

#include "SimHidWatch.h"

#include <algorithm>

namespace legacysim {

Bytes SimFapAdapter::frame(std::uint8_t command, const Bytes& data) {
    // The start byte, the command, the length (low byte first), the data.
    Bytes out(4 + data.size());
    out[0] = 0x11;
    out[1] = command;
    // A payload of 300 bytes (0x012C) gives the length bytes 2C 01.
    out[2] = static_cast<std::uint8_t>(data.size() & 0xFF);
    out[3] = static_cast<std::uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

void SimFapAdapter::resetLink() {
    std::lock_guard<std::mutex> guard(mMutex);
    // Only partial input goes: the attached state, the queued outgoing bytes and the counters
    // outlive a reconnect.
    mInput.clear();
}

Bytes SimFapAdapter::takeOutgoing() {
    std::lock_guard<std::mutex> guard(mMutex);
    Bytes out;
    out.swap(mOutgoing);
    return out;
}

Bytes SimFapAdapter::receive(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(mMutex);
    mInput.insert(mInput.end(), data, data + length);
    Bytes out;
    for (;;) {
        const auto start = std::find(mInput.begin(), mInput.end(), 0x11);
        // Drops what precedes the start byte; when there is none, `start` is the end and the
        // buffer empties.
        mInput.erase(mInput.begin(), start);
        if (mInput.size() < 4) break;
        const std::size_t n = mInput[2] | (mInput[3] << 8);
        // An incomplete frame stays buffered, so the next call continues it.
        if (mInput.size() < 4 + n) break;
        const Bytes whole(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(4 + n));
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(4 + n));
        if (whole[1] == 3) mSlaveFrames.push_back(whole);
        handle(whole[1], Bytes(whole.begin() + 4, whole.end()), out);
    }
    return out;
}

void SimFapAdapter::handle(std::uint8_t command, const Bytes& data, Bytes& out) {
    if (command == 0) {
        ++mQueries;
        if (mAnswerQueries) {
            const Bytes reply = frame(0, {});
            out.insert(out.end(), reply.begin(), reply.end());
        }
        return;
    }
    // A slave report: two bytes, count, 0x3F, length, data.
    if (command != 3 || !mAttached || data.size() < 5) return;
    // The report's data starts at offset 5. Its announced length is clipped to what arrived: 62
    // announced with 10 present passes on 10.
    const std::size_t len = std::min<std::size_t>(data[4], data.size() - 5);
    const Bytes answer = mSlave.receive(data.data() + 5, len);
    for (const Bytes& report : SimHidWatch::toReports(answer)) {
        const std::uint8_t n = report[1];
        // The slave's answer drops the report id: two zero bytes, the length, then the data.
        Bytes payload(3 + n, 0);
        payload[2] = n;
        std::copy(report.begin() + 2, report.begin() + 2 + n, payload.begin() + 3);
        const Bytes slaveData = frame(3, payload);
        out.insert(out.end(), slaveData.begin(), slaveData.end());
    }
}

void SimFapAdapter::attachSlave(std::uint16_t vendorId, std::uint16_t productId,
                                const std::string& product, const std::string& manufacturer,
                                const std::string& serial) {
    // Byte 0 stays zero, the two ids fill 1 to 4, and the names get 32 bytes each from 5 and 37.
    // Copying at most 31 characters keeps a closing zero in each. The serial follows at 69 with
    // its own zero, so a 10-character serial makes 80 bytes.
    Bytes data(69, 0);
    data[1] = static_cast<std::uint8_t>(productId & 0xFF);
    data[2] = static_cast<std::uint8_t>(productId >> 8);
    data[3] = static_cast<std::uint8_t>(vendorId & 0xFF);
    data[4] = static_cast<std::uint8_t>(vendorId >> 8);
    std::copy_n(product.begin(), std::min<std::size_t>(product.size(), 31), data.begin() + 5);
    std::copy_n(manufacturer.begin(), std::min<std::size_t>(manufacturer.size(), 31),
                data.begin() + 37);
    data.insert(data.end(), serial.begin(), serial.end());
    data.push_back(0);
    std::lock_guard<std::mutex> guard(mMutex);
    // The slave must not join bytes from before this attachment to new ones.
    mSlave.resetLink();
    mAttached = true;
    const Bytes out = frame(1, data);
    mOutgoing.insert(mOutgoing.end(), out.begin(), out.end());
}

void SimFapAdapter::detachSlave() {
    std::lock_guard<std::mutex> guard(mMutex);
    mAttached = false;
    const Bytes out = frame(2, {});
    mOutgoing.insert(mOutgoing.end(), out.begin(), out.end());
}

void SimFapAdapter::sendRaw(const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    mOutgoing.insert(mOutgoing.end(), bytes.begin(), bytes.end());
}

unsigned SimFapAdapter::queries() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mQueries;
}

std::vector<Bytes> SimFapAdapter::slaveFrames() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSlaveFrames;
}

}  // namespace legacysim
