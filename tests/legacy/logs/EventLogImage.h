#pragma once

#include "PMemTestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Event-log areas as a watch keeps them, written with the logger itself: the header at the
// area's first byte, the ring behind it, addresses stored with the area's device address.
class EventLogImage {
public:
    static constexpr std::uint32_t kDeviceAddress = 0x00280000;

    explicit EventLogImage(std::uint32_t size = 400)
        : mMemory(size), mRegion(0, size - PMEM_LOGGER_HEADER_SIZE, kDeviceAddress) {
        PMemLogger_Reset(&mRegion.logger);
    }

    // Opens a slice, closing the one before.
    EventLogImage& slice() {
        if (PMemLogger_IsOpen(&mRegion.logger)) PMemLogger_CloseNewSlice(&mRegion.logger);
        PMemLogger_OpenNewSlice(&mRegion.logger);
        return *this;
    }
    EventLogImage& record(const Record& bytes) {
        PMemLogger_PushFront(&mRegion.logger, bytes.data(), static_cast<uint16_t>(bytes.size()));
        return *this;
    }
    EventLogImage& close() {
        PMemLogger_CloseNewSlice(&mRegion.logger);
        return *this;
    }
    // The bytes as read from the watch; the newest slice may still be open.
    std::vector<std::uint8_t> bytes() {
        if (PMemLogger_IsOpen(&mRegion.logger)) PMemLogger_Flush(&mRegion.logger);
        return mMemory.bytes;
    }
    PMemLogger& logger() { return mRegion.logger; }

private:
    WritableMemory mMemory;
    LoggerRegion mRegion;
};

inline void putU16(Record& r, std::uint16_t v) {
    r.push_back(static_cast<std::uint8_t>(v));
    r.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Kind and tick, then the payload.
inline Record event(std::uint8_t kind, std::uint32_t tick, const Record& payload = {}) {
    Record r{kind};
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(tick >> (8 * i)));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// A start-time record of `length` bytes (9 to 12: the time of day may be cut off).
inline Record startTime(std::uint32_t tick, std::uint16_t year, std::uint8_t month,
                        std::uint8_t day, std::uint8_t hour, std::uint8_t minute,
                        std::uint8_t second, std::size_t length = 12) {
    Record payload;
    putU16(payload, year);
    payload.insert(payload.end(), {month, day, hour, minute, second});
    Record r = event(2, tick, payload);
    r.resize(length);
    return r;
}

// The tree in one line: key=value for leaves, key{...} for the rest.
inline std::string flat(const boost::property_tree::ptree& tree) {
    std::string text;
    for (const auto& child : tree) {
        if (!text.empty()) text += ",";
        text += child.first;
        if (child.second.empty())
            text += "=" + child.second.data();
        else
            text += "{" + flat(child.second) + "}";
    }
    return text;
}

}  // namespace testsupport
