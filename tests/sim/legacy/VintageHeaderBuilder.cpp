/*
 * Builds a log-header block from a set of field values. header() sizes a zero-filled Writer with
 * sizeOf(), puts the tag in front, and lets writeTrimix() or writeGeneration() place the fields at
 * fixed offsets. It then copies the result behind a leading zero byte and appends the records.
 * Offsets in the writers count from the tag, so each lies one byte further on in the finished
 * block.
 */
#include "VintageHeaderBuilder.h"

#include <algorithm>

namespace legacysim {

namespace {

using Layout = VintageHeaderBuilder::Layout;

// Multi-byte values go in low byte first: 2450 (0x0992) becomes 92 09. An offset past the size
// throws std::out_of_range through at() instead of growing the buffer.
class Writer {
public:
    explicit Writer(std::size_t size) : mBytes(size, 0) {}
    void u8(std::size_t at, std::uint8_t value) { mBytes.at(at) = value; }
    void u16(std::size_t at, std::uint16_t value) {
        u8(at, static_cast<std::uint8_t>(value));
        u8(at + 1, static_cast<std::uint8_t>(value >> 8));
    }
    void u32(std::size_t at, std::uint32_t value) {
        u16(at, static_cast<std::uint16_t>(value));
        u16(at + 2, static_cast<std::uint16_t>(value >> 16));
    }
    Bytes& bytes() { return mBytes; }

private:
    Bytes mBytes;
};

void writeGeneration(Writer& w, Layout layout, const VintageHeaderBuilder::Fields& f) {
    const bool q22 = layout == Layout::Q22;
    w.u16(8, f.maxDepth);
    w.u16(10, f.duration);
    w.u16(12, f.usedPressure);
    w.u8(14, f.endOlf);
    w.u8(16, f.hour);
    w.u8(17, f.minute);
    w.u8(18, f.second);
    w.u16(19, f.year);
    w.u8(21, f.month);
    w.u8(22, f.day);
    w.u8(23, f.interval);
    w.u8(24, f.diveMode);
    w.u8(25, f.numberInSeries);
    w.u8(26, f.surfaceHours);
    w.u8(27, f.surfaceMinutes);
    w.u8(29, f.conservatism);
    w.u8(30, f.altitude);
    w.u8(31, f.gaugeFlag);
    for (std::size_t i = 0; i < 3; ++i) w.u8(32 + i, f.oxygen[i]);
    for (std::size_t i = 0; i < 9; ++i) w.u16(36 + 2 * i, f.startNitrogen[i]);
    // The third flag byte shifts what follows: state and record count land at 57 and 58 on the
    // Q22, at 56 and 57 otherwise.
    const std::size_t flags = q22 ? 3 : 2;
    for (std::size_t i = 0; i < flags; ++i) w.u8(54 + i, f.alarmFlags[i]);
    w.u8(54 + flags, f.state);
    w.u8(55 + flags, f.recordCount);
}

void writeTrimix(Writer& w, const VintageHeaderBuilder::Fields& f) {
    w.u16(8, f.maxDepth);
    w.u16(10, f.avgDepth);
    w.u16(12, f.duration);
    w.u16(14, f.usedPressure);
    w.u8(16, f.endOlf);
    w.u16(17, f.endCns);
    w.u16(19, f.endOtu);
    w.u8(22, f.hour);
    w.u8(23, f.minute);
    w.u8(24, f.second);
    w.u16(25, f.year);
    w.u8(27, f.month);
    w.u8(28, f.day);
    w.u8(29, f.interval);
    w.u8(30, f.diveMode);
    w.u8(31, f.numberInSeries);
    w.u8(32, f.surfaceHours);
    w.u8(33, f.surfaceMinutes);
    w.u8(34, f.conservatism);
    w.u8(35, f.altitude);
    w.u8(37, f.startGas);
    w.u16(39, f.endRgbmNitrogen);
    w.u16(41, f.endRgbmHelium);
    for (std::size_t i = 0; i < 3; ++i) w.u8(43 + i, f.alarmFlags[i]);
    w.u8(46, f.state);
    // Nitrogen and helium alternate in four-byte steps, so the ninth pair ends at 82, just before
    // the mixtures.
    for (std::size_t i = 0; i < 9; ++i) {
        w.u16(47 + 4 * i, f.startNitrogen[i]);
        w.u16(49 + 4 * i, f.startHelium[i]);
    }
    // Each mixture takes six bytes, of which the last three stay 0; the eighth ends at 130.
    for (std::size_t i = 0; i < 8; ++i) {
        w.u8(83 + 6 * i, f.mixtures[i].state);
        w.u8(84 + 6 * i, f.mixtures[i].oxygen);
        w.u8(85 + 6 * i, f.mixtures[i].helium);
    }
    w.u8(131, f.recordCount);
}

}  // namespace

std::uint32_t VintageHeaderBuilder::tagOf(Layout layout) {
    switch (layout) {
        case Layout::Q22:
            return 0x1662A061;
        case Layout::Nereid:
            return 0x18919062;
        // FirstGen and SecondGen share this tag as well as the size, so their headers come out
        // identical for equal fields.
        default:
            return 0x16629061;
    }
}

std::size_t VintageHeaderBuilder::sizeOf(Layout layout) {
    switch (layout) {
        case Layout::Q22:
            return 60;
        case Layout::Nereid:
            return 133;
        default:
            return 59;
    }
}

Bytes VintageHeaderBuilder::header(Layout layout, const Fields& fields) {
    Writer w(sizeOf(layout));
    // A tag of 0 selects the layout's own, so a header with a zero tag cannot be requested.
    w.u32(0, fields.tag != 0 ? fields.tag : tagOf(layout));
    if (layout == Layout::Nereid)
        writeTrimix(w, fields);
    else
        writeGeneration(w, layout, fields);
    // A zero byte, the header, the records: sized once and filled in place.
    const Bytes& head = w.bytes();
    Bytes block(1 + head.size() + fields.records.size(), 0);
    // The returned iterator points just past the header, where the records start. recordCount is
    // written as given, not derived from them.
    const auto records = std::copy(head.begin(), head.end(), block.begin() + 1);
    std::copy(fields.records.begin(), fields.records.end(), records);
    return block;
}

}  // namespace legacysim
