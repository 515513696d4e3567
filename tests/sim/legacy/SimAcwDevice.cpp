/*
 * Plays a dive computer in memory for tests: received bytes collect in a buffer, whole requests
 * with a matching check byte are cut out, recorded and answered from a 64 KiB EEPROM and a list of
 * profiles. Bytes that start no valid request are dropped one at a time until the buffer lines up
 * again. Writes need an earlier command 7, and command 9 goes on where the last 8 or 9 stopped.
 * One mutex guards the buffer, memory, profiles and record.
 */
#include "SimAcwDevice.h"

#include <algorithm>

namespace legacysim {

namespace {

constexpr std::uint8_t kAcknowledge = 0xA5;
constexpr std::size_t kPart = 32;

std::uint8_t xorOf(const std::uint8_t* bytes, std::size_t length) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum ^= bytes[i];
    return sum;
}

Bytes framed(Bytes bytes) {
    // The argument is computed before the byte is added, so the check covers what came before it:
    // {7, 0xA5} gets 0xA2.
    bytes.push_back(xorOf(bytes.data(), bytes.size()));
    return bytes;
}

// The length of the request that starts with the command, 0 for a byte that starts none.
std::size_t requestLength(const Bytes& input) {
    switch (input[0]) {
        case 5:
            return 5;
        case 6:
            // The length hangs on the count in the fourth byte, so SIZE_MAX makes receive wait
            // until that byte is in. A count of 16 gives 21 bytes: command, two address bytes,
            // count, data and check.
            return input.size() < 4 ? SIZE_MAX : 5u + input[3];
        case 7:
        case 8:
        case 9:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

SimAcwDevice::SimAcwDevice(std::uint8_t modelCode, std::uint8_t major, const Bytes& serial) {
    mEeprom[36] = modelCode;
    mEeprom[37] = major;
    std::copy(serial.begin(), serial.end(), mEeprom.begin() + 38);
}

void SimAcwDevice::resetLink() {
    std::lock_guard<std::mutex> guard(mMutex);
    // Only half-received input goes; write enable, profile position and record outlive a reset.
    mInput.clear();
}

Bytes SimAcwDevice::receive(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(mMutex);
    mInput.insert(mInput.end(), data, data + length);
    Bytes out;
    while (!mInput.empty()) {
        const std::size_t total = requestLength(mInput);
        if (total == 0) {
            mInput.erase(mInput.begin());  // not a command: the next byte may start one
            continue;
        }
        if (total == SIZE_MAX || mInput.size() < total) break;
        const Bytes request(mInput.begin(), mInput.begin() + static_cast<long>(total));
        if (xorOf(request.data(), total - 1) != request.back()) {
            // Just one byte goes, since a real request may start inside the rejected bytes.
            mInput.erase(mInput.begin());
            continue;
        }
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<long>(total));
        mRequests.push_back(request);
        // The request is recorded but answer is skipped, so a silent 7 enables nothing and a
        // silent 9 moves no profile on.
        if (mSilent) continue;
        const Bytes reply = answer(request);
        out.insert(out.end(), reply.begin(), reply.end());
    }
    return out;
}

Bytes SimAcwDevice::answer(const Bytes& request) {
    const std::uint8_t command = request[0];
    switch (command) {
        case 5: {
            const std::uint32_t from = static_cast<std::uint32_t>(request[1] << 8 | request[2]);
            // Cut at the end of memory: 32 bytes from 0xFFF0 become 16, and the reply carries the
            // cut count.
            const std::uint32_t count = std::min<std::uint32_t>(request[3], 0x10000 - from);
            Bytes reply = {5, request[1], request[2], static_cast<std::uint8_t>(count)};
            reply.insert(reply.end(), mEeprom.begin() + from, mEeprom.begin() + from + count);
            return framed(reply);
        }
        case 6: {
            // Before command 7 a write changes nothing and gets no reply.
            if (!mWriteEnabled) return {};
            const std::uint32_t from = static_cast<std::uint32_t>(request[1] << 8 | request[2]);
            const std::uint32_t count = std::min<std::uint32_t>(request[3], 0x10000 - from);
            std::copy(request.begin() + 4, request.begin() + 4 + count, mEeprom.begin() + from);
            return framed({6, request[1], request[2], request[3]});
        }
        case 7:
            mWriteEnabled = true;
            return framed({7, kAcknowledge});
        case 8:
        case 9: {
            if (command == 8) mNextProfile = 0;
            Bytes profile;
            // Past the last profile this stays empty, and the loop below then sends a single empty
            // part.
            if (mNextProfile < mProfiles.size()) profile = mProfiles[mNextProfile++];
            Bytes reply;
            std::size_t at = 0;
            do {
                // Each part is a frame with its own check byte: 70 bytes go as 32, 32 and 6, and
                // 64 bytes as 32, 32 and 0.
                const std::size_t part = std::min(kPart, profile.size() - at);
                Bytes bytes = {command, static_cast<std::uint8_t>(part)};
                bytes.insert(bytes.end(), profile.begin() + static_cast<long>(at),
                             profile.begin() + static_cast<long>(at + part));
                const Bytes frame = framed(bytes);
                reply.insert(reply.end(), frame.begin(), frame.end());
                at += part;
                // A full last part needs an empty one after it to end the profile.
                if (part < kPart) break;
            } while (true);
            return reply;
        }
        default:
            return {};
    }
}

void SimAcwDevice::setEeprom(std::uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    std::copy(bytes.begin(), bytes.end(), mEeprom.begin() + address);
}

Bytes SimAcwDevice::eeprom(std::uint32_t address, std::size_t length) const {
    std::lock_guard<std::mutex> guard(mMutex);
    return Bytes(mEeprom.begin() + address, mEeprom.begin() + address + length);
}

void SimAcwDevice::setProfiles(std::vector<Bytes> profiles) {
    std::lock_guard<std::mutex> guard(mMutex);
    mProfiles = std::move(profiles);
    mNextProfile = 0;
}

void SimAcwDevice::setDiveProfiles(const std::vector<Bytes>& profiles) {
    std::vector<Bytes> sent;
    for (const Bytes& profile : profiles) sent.emplace_back(profile.rbegin(), profile.rend());
    // setProfiles takes the mutex itself, so this method must not hold it.
    setProfiles(std::move(sent));
}

std::vector<Bytes> SimAcwDevice::requests() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRequests;
}

unsigned SimAcwDevice::count(std::uint8_t command) const {
    std::lock_guard<std::mutex> guard(mMutex);
    // The shortest recorded request has three bytes, so r[0] exists.
    return static_cast<unsigned>(std::count_if(
        mRequests.begin(), mRequests.end(), [command](const Bytes& r) { return r[0] == command; }));
}

}  // namespace legacysim
