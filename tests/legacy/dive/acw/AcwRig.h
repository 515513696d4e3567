#pragma once

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/dive/errorlog/ErrorLogTestSupport.h"
#include "sim/legacy/SimBytes.h"

namespace acwtest {

using errorlogtest::lines;
using errorlogtest::readText;
using errorlogtest::TempWorkingDir;

using legacysim::Bytes;

// The identity the device query gives a model.
inline NspExtendedDeviceInfo identity(std::uint8_t model) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "ACW", 3);
    std::memcpy(info.serial, "18520509", 8);
    info.swVersion = NspVersion(3, 0, 0);
    info.hwVersion = NspVersion(model, 0, 0);
    return info;
}

// An ACW driver over an EEPROM and a profile list in memory: decoding and trees in-process,
// without a line. Every exchange is recorded; the exchange numbered `failAt` (from 0) fails.
class MemoryAcw : public ACWDevice {
public:
    struct Exchange {
        char kind;  // 'r' read, 'w' write, 'e' write enable, 'f' first profile, 'n' next
        std::uint32_t address;
        Bytes data;  // what was written
    };

    explicit MemoryAcw(std::uint8_t model = 12) : ACWDevice(identity(model), nullptr) {}

    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override {
        if (!record({'r', address, Bytes(length)})) return DEVICE_RESULT_ERROR_TIMEOUT;
        std::memcpy(buffer, eeprom.data() + address, length);
        return DEVICE_RESULT_OK;
    }
    DeviceResult writeEnable() override {
        if (enabled) return DEVICE_RESULT_OK;
        if (!record({'e', 0, {}})) return DEVICE_RESULT_ERROR_TIMEOUT;
        enabled = true;
        return DEVICE_RESULT_OK;
    }
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) override {
        if (writeEnable() != DEVICE_RESULT_OK) return DEVICE_RESULT_NOT_VALID_DATA;
        if (!record({'w', address, Bytes(data, data + length)})) return DEVICE_RESULT_ERROR_TIMEOUT;
        std::memcpy(eeprom.data() + address, data, length);
        return DEVICE_RESULT_OK;
    }
    // A failed profile read sets the status, as the end device does.
    std::uint16_t readFirstProfile(std::uint8_t* buffer, int& status) override {
        next = 0;
        return serve('f', buffer, status);
    }
    std::uint16_t readNextProfile(std::uint8_t* buffer, int& status) override {
        return serve('n', buffer, status);
    }

    void set(std::uint32_t address, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), eeprom.begin() + address);
    }
    // Reads as (address, length), in order.
    std::vector<std::pair<std::uint32_t, std::size_t>> reads() const {
        std::vector<std::pair<std::uint32_t, std::size_t>> out;
        for (const Exchange& x : exchanges)
            if (x.kind == 'r') out.emplace_back(x.address, x.data.size());
        return out;
    }

    Bytes eeprom = Bytes(8192, 0);
    // Profiles as the device sends them: newest first, each newest byte first.
    std::vector<Bytes> wire;
    std::vector<Exchange> exchanges;
    int failAt = -1;
    bool enabled = false;

private:
    bool record(const Exchange& exchange) {
        const bool fails = static_cast<int>(exchanges.size()) == failAt;
        exchanges.push_back(exchange);
        return !fails;
    }
    std::uint16_t serve(char kind, std::uint8_t* buffer, int& status) {
        if (!record({kind, 0, {}})) {
            status = DEVICE_RESULT_ERROR_TIMEOUT;
            return 0;
        }
        if (next >= wire.size()) return 0;
        const Bytes& p = wire[next++];
        std::memcpy(buffer, p.data(), p.size());
        return static_cast<std::uint16_t>(p.size());
    }
    std::size_t next = 0;
};

}  // namespace acwtest
