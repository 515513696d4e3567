#pragma once

#include <cstddef>
#include <cstdint>

#include "SimBytes.h"

namespace legacysim {

// The head bytes p[0] to p[13] of an ACW profile.
struct AcwProfileHead {
    std::uint8_t surfaceMinutes = 0;
    std::uint8_t surfaceHours = 0;
    std::uint8_t number = 1;           // in the series, 1 to 121
    std::uint8_t interval = 20;        // seconds between samples
    std::uint8_t flags = 0;            // bits 0-3 the altitude class, 4 oxygen2 valid, 6 gauge/free
    std::uint8_t startPressure = 100;  // units of 2 bar
    std::uint8_t oxygen = 0;           // per cent, 0 for air
    std::uint8_t oxygen2 = 0;
    std::uint8_t temperature = 20;  // degrees Celsius, signed
    std::uint8_t year = 15;         // up to 89: 2000 plus, else 1900 plus
    std::uint8_t month = 6;
    std::uint8_t day = 1;
    std::uint8_t hour = 10;
    std::uint8_t minute = 0;
};

// The four bytes behind a profile's end mark.
struct AcwProfileEnd {
    std::uint8_t maxDepthTemperature = 18;  // signed
    std::uint8_t endTemperature = 19;       // signed
    std::uint8_t endPressure = 50;          // units of 2 bar
    std::uint8_t maxOlf = 10;               // bit 7: negative
};

// ACW dive profiles as the driver holds them after reversing the device's bytes: the head, the
// sample bytes, the end mark and the end block. The device sends them newest byte first.
class AcwProfileBuilder {
public:
    static constexpr std::uint8_t kEndMark = 0x80;
    static constexpr std::size_t kHeadSize = 14;
    static constexpr std::size_t kEndSize = 5;  // the end mark and four bytes

    using Head = AcwProfileHead;
    using End = AcwProfileEnd;

    // Head (padded with zeros to `headSize`), the sample bytes, the end mark and the end block
    // (padded with zeros to `endSize` bytes from the end mark).
    static Bytes profile(const Head& head, const Bytes& samples, const End& end = End(),
                         std::size_t headSize = kHeadSize, std::size_t endSize = kEndSize);
    // The 11 bytes of the system data at EEPROM address 81.
    static Bytes sysData(std::uint8_t headSize = kHeadSize, std::uint8_t endSize = kEndSize,
                         std::uint8_t recordingInterval = 20);
    // The bytes in the order the device sends them.
    static Bytes newestFirst(const Bytes& profile);
};

}  // namespace legacysim
