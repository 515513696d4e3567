#pragma once

// A recorded move of three samples at 10:00, 10:01 and 10:02 (UTC) with altitudes 100, 110 and
// 120, and an altitude calibration of +5 at 10:01 beside a lap event: the descriptors as a
// watch sends them, the data, and the JSON the logbook answers for it. The bytes follow the
// KBEM layout (header, then chunks of id, length and payload), written out by hand.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kbem/KbemTestUtil.h"

namespace movefixture {

// 2020-09-13T10:00:00Z in microseconds, the unit of a utc64 value.
constexpr uint64_t kTenOClock = 1599991200ull * 1000000ull;
constexpr uint64_t kMinute = 60ull * 1000000ull;

inline std::vector<uint8_t> float32(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return le(bits, 4);
}

inline std::vector<uint8_t> text(const char* s) {
    std::vector<uint8_t> bytes(s, s + std::strlen(s));
    bytes.push_back(0);
    return bytes;
}

// Timeline samples; `altitudeFormat` lets a test record integer altitudes.
inline std::vector<uint8_t> descriptors(const char* altitudeFormat = "<FRM>float32") {
    return MessageBuilder("0102")
        .descriptor(1, {"<PTH>Samples+TimelineSample.TimeISO8601", "<FRM>utc64"})
        .descriptor(2, {"<PTH>Samples.TimelineSample.Source", "<FRM>utf8"})
        .descriptor(3, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.Altitude",
                        altitudeFormat})
        .descriptor(4, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.SeaLevelPressure",
                        "<FRM>uint32"})
        .descriptor(5, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.Events+Event."
                        "Altitude.AltitudeOffset",
                        "<FRM>int16"})
        .descriptor(6, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.Events.Event."
                        "Altitude.PressureOffset",
                        "<FRM>int16"})
        .descriptor(7, {"<PTH>Samples.TimelineSample.Attributes.kelvor/kfl.Sample.Events+Event."
                        "Lap.Type",
                        "<FRM>uint8"})
        .descriptor(8, {"<PTH>Header.Activity", "<FRM>utf8"})
        .bytes();
}

inline std::vector<uint8_t> data() {
    return MessageBuilder("0102")
        .chunk(1, le(kTenOClock, 8))
        .chunk(2, text("Watch"))
        .chunk(3, float32(100))
        .chunk(1, le(kTenOClock + kMinute, 8))
        .chunk(2, text("Watch"))
        .chunk(3, float32(110))
        .chunk(7, {1})
        .chunk(5, le(5, 2))
        .chunk(6, le(0, 2))
        .chunk(1, le(kTenOClock + 2 * kMinute, 8))
        .chunk(2, text("Watch"))
        .chunk(3, float32(120))
        .bytes();
}

// Reals are written in their shortest form: 105.0 reads 105.
const std::string kJson =
    R"({"Samples":[)"
    R"({"Attributes":{"kelvor/kfl":{"Sample":{"Altitude":105}}},"Source":"Watch",)"
    R"("TimeISO8601":"2020-09-13T10:00:00.000+00:00"},)"
    R"({"Attributes":{"kelvor/kfl":{"Sample":{"Altitude":115,"Events":[{"Lap":{"Type":1}}]}}},)"
    R"("Source":"Watch","TimeISO8601":"2020-09-13T10:01:00.000+00:00"},)"
    R"({"Attributes":{"kelvor/kfl":{"Sample":{"Altitude":120}}},"Source":"Watch",)"
    R"("TimeISO8601":"2020-09-13T10:02:00.000+00:00"}]})";

}  // namespace movefixture
