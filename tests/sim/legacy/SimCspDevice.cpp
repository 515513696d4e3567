/*
 * Plays a dive computer that talks in frames of id, zero, length, data and an XOR check. receive
 * gathers bytes, cuts out whole frames, records each as a request, asks the fault rule about it
 * and passes it to answer, which reads or changes the simulated memory and settings. Setters and
 * getters give a test the other side of that state under the same mutex. answer runs with the
 * mutex held and takes no lock itself; an empty result means that nothing is sent.
 */
#include "SimCspDevice.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace legacysim {

namespace {

constexpr std::uint8_t kOk = 1;

std::uint8_t xorOf(const Bytes& bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum ^= b;
    return sum;
}

}  // namespace

SimCspDevice::SimCspDevice(std::uint8_t modelCode, std::uint8_t major, std::uint8_t minor,
                           std::uint8_t patch)
    : mModel{modelCode, major, minor, patch} {
    // Index 0 serves ids 48 and 49, index 1 serves 56 and 57; the different fills tell the two
    // apart.
    mMixtures[0] = Bytes(24, 0x21);
    mMixtures[1] = Bytes(24, 0x32);
}

Bytes SimCspDevice::packet(std::uint8_t id, const Bytes& data) {
    // The id, a zero, the length, the data and the check: sized once and filled in place.
    Bytes bytes(3 + data.size() + 1, 0);
    bytes[0] = id;
    bytes[2] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + 3);
    // The check covers the bytes before it: id 51 with data {1} goes out as 33 00 01 01 33 in
    // hexadecimal.
    bytes.back() = xorOf(Bytes(bytes.begin(), bytes.end() - 1));
    return bytes;
}

void SimCspDevice::resetLink() {
    std::lock_guard<std::mutex> guard(mMutex);
    // Memories, settings and recorded requests stay; a frame cut off halfway must not run into the
    // next one.
    mInput.clear();
}

Bytes SimCspDevice::receive(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> guard(mMutex);
    mInput.insert(mInput.end(), data, data + length);
    Bytes out;
    // A frame whose checksum does not add up loses its first byte: the next one may start one.
    while (mInput.size() >= 4) {
        // The loop needs four bytes, the smallest frame, so the length byte is present here. Three
        // data bytes make a frame of 7.
        const std::size_t total = 4u + mInput[2];
        if (mInput.size() < total) break;
        const Bytes frame(mInput.begin(), mInput.begin() + static_cast<long>(total));
        if (xorOf(Bytes(frame.begin(), frame.end() - 1)) != frame.back()) {
            mInput.erase(mInput.begin());
            continue;
        }
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<long>(total));
        Request request{frame[0], Bytes(frame.begin() + 3, frame.end() - 1)};
        mRequests.push_back(request);
        // The rule gets the request and its index in the record, counted from 0. It runs with the
        // mutex held, so calling a locking method of this device from it would deadlock.
        const Fault fault = mFaultRule ? mFaultRule(request, mRequests.size() - 1) : Fault::None;
        // The request stays recorded, but answer does not run, so a write met with silence changes
        // nothing.
        if (mSilent || fault == Fault::Silent) continue;
        const Bytes reply = answer(request, fault);
        out.insert(out.end(), reply.begin(), reply.end());
    }
    return out;
}

Bytes SimCspDevice::answer(const Request& request, Fault fault) {
    const Bytes& d = request.data;
    // High byte first: 0x12, 0x34 is 0x1234. The cases check the size of the data before they call
    // this.
    auto address = [&d] { return static_cast<std::uint32_t>(d[0] << 8 | d[1]); };
    switch (request.id) {
        case 15:
            return packet(15, Bytes(mModel, mModel + 4));
        case 2:
        case 5: {
            if (d.size() < 3) return {};
            const Bytes& memory = request.id == 2 ? mRam : mEeprom;
            const std::uint32_t from = address();
            // Cut at the end of the 64 KiB: 4 bytes from 0xFFFE become 2.
            std::uint32_t count = std::min<std::uint32_t>(d[2], 0x10000 - from);
            // The count and check are made for the halved data, so the frame itself is valid: 16
            // bytes asked for, 8 sent.
            if (fault == Fault::Short) count /= 2;
            Bytes reply(3 + count);
            reply[0] = d[0];
            reply[1] = d[1];
            reply[2] = static_cast<std::uint8_t>(count);
            std::copy(memory.begin() + from, memory.begin() + from + count, reply.begin() + 3);
            return packet(request.id, reply);
        }
        case 6: {
            // The count must match the data that came with it; otherwise nothing is written or
            // sent.
            if (d.size() < 3 || d.size() != 3u + d[2]) return {};
            const std::uint32_t from = address();
            const std::uint32_t count = std::min<std::uint32_t>(d[2], 0x10000 - from);
            std::copy(d.begin() + 3, d.begin() + 3 + count, mEeprom.begin() + from);
            return packet(6, Bytes(d.begin(), d.begin() + 3));
        }
        case 48:
        case 56:
            return packet(request.id, mMixtures[request.id == 56]);
        case 49:
        case 57:
            // Kept at whatever length it came, and the next read returns it like that.
            mMixtures[request.id == 57] = d;
            return packet(request.id, {kOk});
        case 50: {
            if (d.empty()) return {};
            // With find, reading an unset alarm does not add one; the answer is then the id and
            // three zeros.
            const auto found = mAlarms.find(d[0]);
            return packet(50, found != mAlarms.end() ? found->second : Bytes{d[0], 0, 0, 0});
        }
        case 51:
            if (d.size() != 4) return {};
            // Stored with the id in front, the form in which request 50 sends it back.
            mAlarms[d[0]] = d;
            return packet(51, {kOk});
        case 52: {
            if (d.empty()) return {};
            const auto found = mTissue.find(d[0]);
            return packet(52, found != mTissue.end() ? found->second : Bytes{d[0], 0, 0});
        }
        case 53:
            if (d.size() != 3) return {};
            // Kept apart from mTissue, so request 52 goes on answering what setTissueSetting
            // stored.
            mLastTissueWrite = d;
            return packet(53, d);
        case 54:
            return packet(54, mSetPoints);
        case 55:
            if (d.size() != 8) return {};
            mSetPoints = d;
            return packet(55, {kOk});
        case 58:
            if (d.size() != 1) return {};
            mDiveMode = d[0];
            return packet(58, {kOk});
        case 16:
            if (d.size() != 7) return {};
            mClock = d;
            return packet(16, {kOk});
        // Acknowledged without changing a setting.
        case 32:
            return packet(32, {kOk});
        case 64:
            return packet(64, d);
        default:
            // An unknown id is in the record but gets no reply.
            return {};
    }
}

void SimCspDevice::setModel(std::uint8_t code, std::uint8_t major, std::uint8_t minor,
                            std::uint8_t patch) {
    std::lock_guard<std::mutex> guard(mMutex);
    mModel[0] = code;
    mModel[1] = major;
    mModel[2] = minor;
    mModel[3] = patch;
}

void SimCspDevice::setEeprom(std::uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Nothing is cut here, unlike in requests 5 and 6, so the bytes must fit between the address
    // and the end of the memory.
    std::copy(bytes.begin(), bytes.end(), mEeprom.begin() + address);
}

bool SimCspDevice::loadEepromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A larger file is refused before anything is copied; a shorter one overwrites the start and
    // leaves the rest as it was.
    if (bytes.size() > 0x10000) return false;
    // Locked after the file is read, so slow disk access does not hold up receive.
    std::lock_guard<std::mutex> guard(mMutex);
    std::copy(bytes.begin(), bytes.end(), mEeprom.begin());
    return true;
}

void SimCspDevice::setFaultRule(FaultRule rule) {
    std::lock_guard<std::mutex> guard(mMutex);
    // An empty rule turns the faults off again.
    mFaultRule = std::move(rule);
}

Bytes SimCspDevice::eeprom(std::uint32_t address, std::size_t length) const {
    std::lock_guard<std::mutex> guard(mMutex);
    return Bytes(mEeprom.begin() + address, mEeprom.begin() + address + length);
}

void SimCspDevice::setRam(std::uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    std::copy(bytes.begin(), bytes.end(), mRam.begin() + address);
}

void SimCspDevice::setMixtures(const Bytes& openCircuit, const Bytes& closedCircuit) {
    std::lock_guard<std::mutex> guard(mMutex);
    mMixtures[0] = openCircuit;
    mMixtures[1] = closedCircuit;
}

Bytes SimCspDevice::mixtures(bool closedCircuit) const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mMixtures[closedCircuit];
}

void SimCspDevice::setAlarm(std::uint8_t id, const Bytes& block) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Request 50 sends the block unchanged, so it should begin with the id.
    mAlarms[id] = block;
}

Bytes SimCspDevice::alarm(std::uint8_t id) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mAlarms.find(id);
    // An unset alarm gives empty bytes here, where request 50 answers zeros.
    return found != mAlarms.end() ? found->second : Bytes();
}

void SimCspDevice::setTissueSetting(std::uint8_t index, const Bytes& block) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Sent as it is by request 52, so the block brings its own index as the first byte.
    mTissue[index] = block;
}

Bytes SimCspDevice::lastTissueWrite() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLastTissueWrite;
}

void SimCspDevice::setSetPoints(const Bytes& block) {
    std::lock_guard<std::mutex> guard(mMutex);
    mSetPoints = block;
}

Bytes SimCspDevice::setPoints() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSetPoints;
}

std::uint8_t SimCspDevice::diveMode() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mDiveMode;
}

Bytes SimCspDevice::clock() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mClock;
}

std::vector<SimCspDevice::Request> SimCspDevice::requests() const {
    std::lock_guard<std::mutex> guard(mMutex);
    // A copy, so the caller can walk it while receive adds more.
    return mRequests;
}

unsigned SimCspDevice::count(std::uint8_t id) const {
    std::lock_guard<std::mutex> guard(mMutex);
    // Silenced requests count too, as they are recorded before the fault rule is asked.
    return static_cast<unsigned>(std::count_if(mRequests.begin(), mRequests.end(),
                                               [id](const Request& r) { return r.id == id; }));
}

}  // namespace legacysim
