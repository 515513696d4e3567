/*
 * Turns the bytes a computer sends into requests and the replies back into bytes. Input passes
 * through the USB frame decoder, when the identity asks for it, and then the NSP stream; both keep
 * partial input between calls. Each request taken from the stream is answered by the built-in
 * query, the handler, the alive answer or a refusal, in that order. Packets sent unasked wait in a
 * separate buffer until they are fetched. One mutex covers all but the atomic counters.
 */
#include "SimNspDevice.h"

#include <algorithm>
#include <cstring>

namespace legacysim {

namespace {

constexpr std::uint8_t kFlagPc = 0x01;
constexpr std::uint8_t kFlagDevice = 0x02;
constexpr std::uint8_t kFlagAck = 0x08;
constexpr std::uint8_t kErrorNotSupported = 0x02;

constexpr std::uint8_t kIdQuery = 0;
constexpr std::uint8_t kSubQuery = 0;
constexpr std::uint8_t kSubQueryResponse = 1;
constexpr std::uint8_t kSubExtendedQueryResponse = 2;
constexpr std::uint8_t kIdLogin = 1;
constexpr std::uint8_t kSubIsAlive = 2;
constexpr std::uint8_t kSubAlive = 3;

// Writes exactly 16 bytes: "Siskin" is followed by ten zeros. Longer text is cut, and text of 16
// bytes or more has no closing zero.
void putText(Bytes& out, const std::string& text) {
    std::uint8_t field[16] = {};
    std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), sizeof field));
    out.insert(out.end(), field, field + sizeof field);
}

// The fourth byte is always zero and fills the field to four bytes: 1.6.10 becomes 1, 6, 10, 0.
void putVersion(Bytes& out, const std::uint8_t version[3]) {
    out.push_back(version[0]);
    out.push_back(version[1]);
    out.push_back(version[2]);
    out.push_back(0);
}

}  // namespace

// Copies the connection id and packet number so that the computer can match the answer to its
// request. The data starts empty.
NspMessage SimNspDevice::answerTo(const NspMessage& request, std::uint8_t subId) {
    NspMessage answer;
    answer.id = request.id;
    answer.subId = subId;
    answer.flags = kFlagDevice | kFlagAck;
    answer.connectionId = request.connectionId;
    answer.packetNumber = request.packetNumber;
    return answer;
}

// Runs under the lock taken in receive. The handler must therefore not call send, setIdentity or
// another locking method of this device, or it would deadlock.
std::vector<NspMessage> SimNspDevice::answer(const NspMessage& request) {
    ++mRequests;
    if (request.id == kIdQuery && request.subId == kSubQuery) {
        ++mQueries;
        NspMessage reply =
            answerTo(request, mIdentity.extended ? kSubExtendedQueryResponse : kSubQueryResponse);
        // The query's answer carries the identity's connection id in place of the request's.
        reply.connectionId = mIdentity.connectionId;
        putText(reply.data, mIdentity.name);
        putText(reply.data, mIdentity.serial);
        putVersion(reply.data, mIdentity.sw);
        putVersion(reply.data, mIdentity.hw);
        if (mIdentity.extended) {
            putVersion(reply.data, mIdentity.bsl);
            // Low byte first: 1024 goes out as 0, 4, 0, 0.
            for (int shift = 0; shift < 32; shift += 8)
                reply.data.push_back(static_cast<std::uint8_t>(mIdentity.maxDataSize >> shift));
        }
        return {reply};
    }
    // The handler sees the alive request first, so that a test can have it refused.
    std::vector<NspMessage> answers;
    // A handler that returns true with no answers keeps the device silent. Answers filled in
    // before returning false are dropped.
    if (mHandler && mHandler(request, answers)) return answers;
    if (request.id == kIdLogin && request.subId == kSubIsAlive) {
        ++mAlive;
        return {answerTo(request, kSubAlive)};
    }
    NspMessage refusal = answerTo(request, request.subId);
    // Replaces the flags set by answerTo, so a refusal carries no acknowledge flag.
    refusal.flags = kFlagDevice;
    refusal.errorFlags = kErrorNotSupported;
    return {refusal};
}

// One call may complete several requests or none; their replies are joined in the order of the
// requests.
Bytes SimNspDevice::receive(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mIdentity.usbFrames) {
        mFrames.feed(data, length);
        Bytes packet;
        while (mFrames.next(packet)) mNsp.feed(packet.data(), packet.size());
    } else {
        mNsp.feed(data, length);
    }
    Bytes out;
    NspMessage request;
    while (mNsp.next(request)) {
        // Only what the computer sent is answered.
        if ((request.flags & (kFlagPc | kFlagDevice)) != kFlagPc) continue;
        for (const NspMessage& reply : answer(request)) {
            const Bytes bytes = reply.toBytes();
            const Bytes wire = mIdentity.usbFrames ? UsbFrames::encode(bytes) : bytes;
            out.insert(out.end(), wire.begin(), wire.end());
        }
    }
    return out;
}

// Encoded at once, so the framing is that of the identity at this moment, not at the time of
// takeOutgoing.
void SimNspDevice::send(const NspMessage& message) {
    std::lock_guard<std::mutex> guard(mMutex);
    const Bytes bytes = message.toBytes();
    const Bytes wire = mIdentity.usbFrames ? UsbFrames::encode(bytes) : bytes;
    mOutgoing.insert(mOutgoing.end(), wire.begin(), wire.end());
}

Bytes SimNspDevice::takeOutgoing() {
    std::lock_guard<std::mutex> guard(mMutex);
    Bytes out;
    out.swap(mOutgoing);
    return out;
}

// Waiting outgoing packets, the handler and the counters outlive the reset.
void SimNspDevice::resetLink() {
    std::lock_guard<std::mutex> guard(mMutex);
    mNsp = NspStream();
    mFrames = UsbFrames();
}

void SimNspDevice::setIdentity(const SimIdentity& identity) {
    std::lock_guard<std::mutex> guard(mMutex);
    mIdentity = identity;
}

SimIdentity SimNspDevice::identity() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mIdentity;
}

void SimNspDevice::setHandler(Handler handler) {
    std::lock_guard<std::mutex> guard(mMutex);
    mHandler = std::move(handler);
}

}  // namespace legacysim
