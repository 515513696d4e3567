/*
 * Turns a set of field values into a log-header block for layouts that keep the same fields at
 * different offsets. header() sizes a zeroed buffer for the layout, writes the tag and hands the
 * buffer to one of two writers, which cover both versions of their family by adding a shift to the
 * later offsets. The filled buffer then goes behind a zero id byte, with the record configurations
 * after it. Offsets in the writers count from the tag's first byte, so in the returned block each
 * lies one further on.
 */
#include "DiveHeaderBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace legacysim {

namespace {

using Layout = DiveHeaderBuilder::Layout;

// Writes little-endian values into a zero-filled buffer of fixed size. Every write ends in u8,
// whose at() throws std::out_of_range past the end, so an offset that does not fit the layout's
// size stops the build of the header instead of growing it.
class Writer {
public:
    explicit Writer(std::size_t size) : mBytes(size, 0) {}
    void u8(std::size_t at, std::uint8_t value) { mBytes.at(at) = value; }
    void u16(std::size_t at, std::uint16_t value) {
        u8(at, static_cast<std::uint8_t>(value));
        u8(at + 1, static_cast<std::uint8_t>(value >> 8));
    }
    // Low half first, so 0x18922062 is stored as 62 20 92 18.
    void u32(std::size_t at, std::uint32_t value) {
        u16(at, static_cast<std::uint16_t>(value));
        u16(at + 2, static_cast<std::uint16_t>(value >> 16));
    }
    // Fills four bytes, while the callers step by six, so the two bytes behind each mixture stay
    // 0.
    void mixture(std::size_t at, const DiveHeaderBuilder::Mixture& m) {
        u8(at, m.state);
        u8(at + 1, m.oxygen);
        u8(at + 2, m.helium);
        u8(at + 3, m.po2);
    }
    Bytes& bytes() { return mBytes; }

private:
    Bytes mBytes;
};

bool isQm(Layout layout) { return layout == Layout::Q26V1 || layout == Layout::Q26V2; }

int mixturesOf(Layout layout) {
    switch (layout) {
        case Layout::Q22nV1:
        case Layout::Q22nV2:
            return 1;
        case Layout::Q23nV1:
            return 2;
        case Layout::Q23nV1Three:
        case Layout::Q23nV2:
            return 3;
        default:
            return 8;
    }
}

void writeQm(Writer& w, bool v2, const DiveHeaderBuilder::Fields& f) {
    // From offset 50 on, each field but timeFromReset adds d: the record count sits at 258 in the
    // first version and at 260 in the second.
    const std::size_t d = v2 ? 2 : 0;
    w.u16(8, f.maxDepth);
    w.u16(10, f.avgDepth);
    w.u16(12, f.duration);
    w.u16(14, f.bottomTime);
    w.u16(16, f.ascentTime);
    w.u16(18, f.usedPressure);
    w.u16(22, f.year);
    w.u8(24, f.month);
    w.u8(25, f.day);
    w.u8(26, f.hour);
    w.u8(27, f.minute);
    w.u8(28, f.second);
    w.u8(29, f.transitionDepth);
    w.u8(30, f.surfaceHours);
    w.u8(31, f.surfaceMinutes);
    w.u8(32, f.diveMode);
    w.u8(33, f.interval);
    w.u16(34, f.numberInSeries);
    w.u8(36, f.conservatism);
    w.u8(37, f.altitude);
    w.u16(38, f.previousDepth);
    w.u8(40, f.daysInSeries);
    w.u16(42, f.surfacePressure);
    w.u16(44, f.battery);
    w.u8(48, f.startGas);
    w.u8(49, f.startSetPoint);
    if (v2) w.u16(50, f.timeFromReset);
    for (std::size_t i = 0; i < 4; ++i) w.u8(50 + d + i, f.alarmFlags[i]);
    w.u8(54 + d, f.state);
    w.u16(56 + d, f.startCns);
    w.u16(58 + d, f.startOtu);
    // Nitrogen and helium alternate, four bytes per compartment. Fifteen of them fill 60 to 119 at
    // the start and 128 to 187 at the end of the dive (plus d), right up to the RGBM words at 120
    // and 188.
    for (std::size_t i = 0; i < 15; ++i) {
        w.u16(60 + d + 4 * i, f.startNitrogen[i]);
        w.u16(62 + d + 4 * i, f.startHelium[i]);
        w.u16(128 + d + 4 * i, f.endNitrogen[i]);
        w.u16(130 + d + 4 * i, f.endHelium[i]);
    }
    w.u16(120 + d, f.startRgbmNitrogen);
    w.u16(122 + d, f.startRgbmHelium);
    w.u16(124 + d, f.endCns);
    w.u16(126 + d, f.endOtu);
    w.u16(188 + d, f.endRgbmNitrogen);
    w.u16(190 + d, f.endRgbmHelium);
    // Three diluents of six bytes end at 210, where the eight mixtures begin; those end at 258,
    // the place of the record count.
    for (std::size_t i = 0; i < 3; ++i) w.mixture(192 + d + 6 * i, f.diluents[i]);
    for (std::size_t i = 0; i < 8; ++i) w.mixture(210 + d + 6 * i, f.mixtures[i]);
    w.u8(258 + d, f.recordCount);
}

// The Q22n, Q23n and Q24z: the first layout (also the Q24z's) or the second.
void writeTechnical(Writer& w, Layout layout, const DiveHeaderBuilder::Fields& f) {
    const bool v2 = layout == Layout::Q22nV2 || layout == Layout::Q23nV2;
    const bool helium = layout == Layout::Q24z;
    // The shift of 8 holds from the alarm flags on. Between 34 and 45 the fields move by unequal
    // amounts (surface pressure 34 to 38, start gas 39 to 44), so each version has its own branch
    // there.
    const std::size_t d = v2 ? 8 : 0;
    w.u16(8, f.maxDepth);
    w.u16(10, f.avgDepth);
    w.u16(12, f.duration);
    w.u16(14, f.usedPressure);
    w.u16(18, f.year);
    w.u8(20, f.month);
    w.u8(21, f.day);
    w.u8(22, f.hour);
    w.u8(23, f.minute);
    w.u8(24, f.second);
    w.u8(26, f.surfaceHours);
    w.u8(27, f.surfaceMinutes);
    w.u8(28, f.diveMode);
    w.u8(29, f.interval);
    // One byte here, two in writeQm: a number of 300 is stored as 44.
    w.u8(30, static_cast<std::uint8_t>(f.numberInSeries));
    w.u8(32, f.conservatism);
    w.u8(33, f.altitude);
    if (v2) {
        w.u16(34, f.previousDepth);
        w.u8(36, f.daysInSeries);
        w.u16(38, f.surfacePressure);
        w.u16(40, f.battery);
        w.u8(44, f.startGas);
        w.u16(46, f.timeFromReset);
    } else {
        w.u16(34, f.surfacePressure);
        w.u16(36, f.battery);
        w.u8(39, f.startGas);
    }
    const std::size_t flags = v2 ? 48 : 40;
    for (std::size_t i = 0; i < 4; ++i) w.u8(flags + i, f.alarmFlags[i]);
    w.u8(flags + 4, f.state);
    w.u16(46 + d, f.startCns);
    w.u16(48 + d, f.startOtu);
    std::size_t mixtures;
    // Only Q24z comes here and it has no second version, so these offsets leave out d. Nine pairs
    // of four bytes fill 50 to 85 and 94 to 129.
    if (helium) {
        for (std::size_t i = 0; i < 9; ++i) {
            w.u16(50 + 4 * i, f.startNitrogen[i]);
            w.u16(52 + 4 * i, f.startHelium[i]);
            w.u16(94 + 4 * i, f.endNitrogen[i]);
            w.u16(96 + 4 * i, f.endHelium[i]);
        }
        w.u16(86, f.startRgbmNitrogen);
        w.u16(88, f.startRgbmHelium);
        w.u16(90, f.endCns);
        w.u16(92, f.endOtu);
        w.u16(130, f.endRgbmNitrogen);
        w.u16(132, f.endRgbmHelium);
        mixtures = 134;
    } else {
        // Without helium a compartment takes two bytes, so nine fill 50 to 67 and 74 to 91, plus
        // d.
        for (std::size_t i = 0; i < 9; ++i) {
            w.u16(50 + d + 2 * i, f.startNitrogen[i]);
            w.u16(74 + d + 2 * i, f.endNitrogen[i]);
        }
        w.u16(68 + d, f.startRgbmNitrogen);
        w.u16(70 + d, f.endCns);
        w.u16(72 + d, f.endOtu);
        w.u16(92 + d, f.endRgbmNitrogen);
        mixtures = 94 + d;
    }
    const int count = mixturesOf(layout);
    for (int i = 0; i < count; ++i) w.mixture(mixtures + 6 * i, f.mixtures[i]);
    // The count follows the last mixture, so its place depends on how many there are: for Q23nV2
    // it is 94 + 8 + 3 * 6 = 120 in a header of 122 bytes.
    w.u8(mixtures + 6 * count, f.recordCount);
}

}  // namespace

// Layouts can share a tag: Q22nV1, Q23nV1 and Q24z return the same one, as do Q22nV2 and Q23nV2.
// Only the header size tells these apart.
std::uint32_t DiveHeaderBuilder::tagOf(Layout layout) {
    switch (layout) {
        case Layout::Q26V1:
            return 0x18922062;
        case Layout::Q26V2:
            return 0x18924062;
        case Layout::Q23nV1Three:
            return 0x1871c063;
        case Layout::Q22nV2:
        case Layout::Q23nV2:
            return 0x18724062;
        default:
            return 0x1871c062;
    }
}

std::size_t DiveHeaderBuilder::sizeOf(Layout layout) {
    switch (layout) {
        case Layout::Q26V1:
            return 260;
        case Layout::Q26V2:
            return 262;
        case Layout::Q22nV1:
            return 102;
        case Layout::Q22nV2:
            return 110;
        case Layout::Q23nV1:
            return 108;
        case Layout::Q23nV1Three:
            return 114;
        case Layout::Q23nV2:
            return 122;
        case Layout::Q24z:
            return 184;
    }
    throw std::invalid_argument("unknown header layout");
}

Bytes DiveHeaderBuilder::header(Layout layout, const Fields& fields) {
    Writer w(sizeOf(layout));
    // A tag set by the test replaces just these four bytes; size and field offsets still follow
    // the layout, so the two can be made to disagree.
    w.u32(0, fields.tag != 0 ? fields.tag : tagOf(layout));
    if (isQm(layout))
        writeQm(w, layout == Layout::Q26V2, fields);
    else
        writeTechnical(w, layout, fields);
    // A zero byte, the header, the records: sized once and filled in place.
    const Bytes& head = w.bytes();
    // Q22nV1 with the default records gives 1 + 102 + 3 = 106 bytes. The record count in the
    // header comes from its own field and is not derived from the records.
    Bytes block(1 + head.size() + fields.records.size(), 0);
    const auto records = std::copy(head.begin(), head.end(), block.begin() + 1);
    std::copy(fields.records.begin(), fields.records.end(), records);
    return block;
}

Bytes DiveHeaderBuilder::gasChange5(std::uint8_t flags, std::uint8_t setPoint,
                                    std::uint8_t seconds) {
    // Same id as DiveImageBuilder::gasChange but one byte longer: the set point takes the place
    // that the seconds have there, and the seconds move to the end.
    return {6, flags, 0, 0, setPoint, seconds};
}

}  // namespace legacysim
