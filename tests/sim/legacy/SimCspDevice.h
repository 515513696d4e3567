#pragma once

#include "SimLink.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace legacysim {

// A CSP dive computer: answers the model query (id 15) by its model code, reads and writes of
// EEPROM and RAM, gas tables, alarms, tissue settings, set points, the dive mode, the clock and
// the two history resets. Packets: id, a zero byte, length, data, XOR of all before.
class SimCspDevice : public SimLink {
public:
    struct Request {
        std::uint8_t id = 0;
        Bytes data;
        // The address and length of a memory request (reads and writes).
        std::uint32_t address() const { return data.size() < 2 ? 0 : data[0] << 8 | data[1]; }
        std::uint32_t length() const { return data.size() < 3 ? 0 : data[2]; }
    };
    // What the computer does with one request: answer it, stay silent, or answer a read with
    // half the bytes asked for.
    enum class Fault { None, Silent, Short };
    // Told each request and its position in the request log, under the computer's lock (it
    // must not call the computer).
    using FaultRule = std::function<Fault(const Request& request, std::size_t index)>;

    explicit SimCspDevice(std::uint8_t modelCode = 27, std::uint8_t major = 1,
                          std::uint8_t minor = 2, std::uint8_t patch = 3);

    Bytes receive(const std::uint8_t* data, std::size_t length) override;
    void resetLink() override;

    // A silent computer takes every request and answers none.
    void setSilent(bool silent) { mSilent = silent; }
    void setModel(std::uint8_t code, std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
    void setEeprom(std::uint32_t address, const Bytes& bytes);
    // Serves the EEPROM from a file's bytes, from address 0; false when it cannot be read.
    bool loadEepromFile(const std::string& path);
    void setFaultRule(FaultRule rule);
    Bytes eeprom(std::uint32_t address, std::size_t length) const;
    void setRam(std::uint32_t address, const Bytes& bytes);
    void setMixtures(const Bytes& openCircuit, const Bytes& closedCircuit);
    Bytes mixtures(bool closedCircuit) const;
    void setAlarm(std::uint8_t id, const Bytes& block);
    Bytes alarm(std::uint8_t id) const;
    void setTissueSetting(std::uint8_t index, const Bytes& block);
    Bytes lastTissueWrite() const;
    void setSetPoints(const Bytes& block);
    Bytes setPoints() const;
    std::uint8_t diveMode() const;
    // The clock as the last set request gave it: year (high byte first), month, day, hours,
    // minutes, seconds.
    Bytes clock() const;

    std::vector<Request> requests() const;
    unsigned count(std::uint8_t id) const;

    static Bytes packet(std::uint8_t id, const Bytes& data);

private:
    Bytes answer(const Request& request, Fault fault);

    mutable std::mutex mMutex;
    std::atomic<bool> mSilent{false};
    Bytes mInput;
    std::uint8_t mModel[4];
    Bytes mEeprom = Bytes(0x10000, 0);
    Bytes mRam = Bytes(0x10000, 0);
    Bytes mMixtures[2];
    std::map<std::uint8_t, Bytes> mAlarms;
    std::map<std::uint8_t, Bytes> mTissue;
    Bytes mLastTissueWrite;
    Bytes mSetPoints = Bytes(8, 0);
    std::uint8_t mDiveMode = 0;
    Bytes mClock;
    std::vector<Request> mRequests;
    FaultRule mFaultRule;
};

}  // namespace legacysim
