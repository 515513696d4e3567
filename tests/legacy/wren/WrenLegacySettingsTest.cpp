/*
 * Checks how watches with firmware from 1.0 to 2.3 turn their fixed-layout settings block into a
 * settings tree or a JSON object and back. One table holds the byte offsets of each value per
 * structure, and two helpers read and write test images through it. A test gives an image to the
 * simulated watch before the device is found, loads or saves through the device, then compares the
 * bytes the watch holds and, in some tests, the number of settings writes it saw. The JSON tests
 * use a hand-built 2.0 image, and log captures confirm the messages for corrected or refused
 * values.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <functional>
#include <limits>

#include "legacy/wren/WrenLegacyRig.h"
#include "sim/legacy/SimBytes.h"
#include "support/LogCapture.h"

using namespace wrenlegacytest;
using testsupport::LogCapture;

namespace {

// The kind sets both the width and the sign handling in stored() and store(), which must agree on
// them. Multi-byte values are little-endian.
enum Kind { U8, I8, U16, Id };  // Id: u32 in the 2.0 structure, u16 in the older ones

// The rows of the three structures as the watches lay them out: offsets in 2.0, 1.8 and 1.5
// (-1: no such row), and the factor from the stored value to the tree's.
struct Row {
    // Path below the "settings" node, not from the root of the tree.
    const char* path;
    // Indexed by Layout::column. Check for -1 before calling stored() or store(), since both cast
    // the offset to an unsigned index.
    int offset[3];
    Kind kind;
    // The tree holds the stored number times this factor: a weight stored as 9037 reads as 90.37,
    // and a maximum heart rate of 45 per minute reads as 0.75 per second.
    double factor;
};
// The order matters: filled() derives each value from the row's position and takes the altitude
// unit from index 9, which has to come before the vertical speed row. A row added or moved also
// changes the row totals the round trip expects.
const Row kRows[] = {
    {"personal.weight", {48, 31, 30}, U16, 0.01},
    {"personal.birthyear", {50, 33, 32}, U16, 1},
    {"personal.gender", {55, 38, 37}, U8, 1},
    {"personal.activitylevel", {54, 37, 36}, U8, 0.1},
    {"personal.heartrate.max", {52, 35, 34}, U8, 1.0 / 60},
    {"personal.heartrate.rest", {53, 36, 35}, U8, 1.0 / 60},
    {"personal.height", {56, 39, 38}, U8, 0.01},
    {"device.units.mode", {8, 1, 1}, U8, 1},
    {"device.units.airpressure", {9, 2, 2}, U8, 1},
    {"device.units.altitude", {10, 3, 3}, U8, 1},
    {"device.units.distance", {11, 4, 4}, U8, 1},
    {"device.units.height", {12, 5, 5}, U8, 1},
    {"device.units.temperature", {13, 6, 6}, U8, 1},
    {"device.units.verticalspeed", {14, 7, 7}, U8, 1},
    {"device.units.weight", {15, 8, 8}, U8, 1},
    {"device.formats.compass", {16, 9, 9}, U8, 1},
    {"device.formats.heartrate", {17, 10, 10}, U8, 1},
    {"device.formats.speed", {18, 11, 11}, U8, 1},
    {"device.formats.positionformat", {19, 12, 12}, U8, 1},
    {"device.formats.language", {20, 13, 13}, U8, 1},
    {"device.formats.orientation", {21, 14, -1}, U8, 1},
    {"device.time.alarm.hour", {26, 17, 16}, U8, 1},
    {"device.time.alarm.minute", {27, 18, 17}, U8, 1},
    {"device.time.alarm.active", {28, 19, 18}, U8, 1},
    {"device.time.timezone", {33, 23, 22}, I8, 1},
    {"device.time.daylightsaving", {34, 24, 23}, U8, 1},
    {"device.time.dualtime.hour", {30, 20, 19}, U8, 1},
    {"device.time.dualtime.minute", {31, 21, 20}, U8, 1},
    {"device.time.dualtime.negative", {32, 22, 21}, U8, 1},
    {"device.time.nogpssync", {24, 15, 14}, U8, 1},
    {"device.time.format", {25, 16, 15}, U8, 1},
    {"device.date.format", {36, 25, 24}, U8, 1},
    {"device.display.backlight.mode", {44, 27, 26}, U8, 1},
    {"device.display.backlight.brightness", {45, 28, 27}, U8, 1},
    {"device.display.contrast", {46, 29, 28}, U8, 1},
    {"device.display.invert", {47, 30, 29}, U8, 1},
    {"device.audio.tones.tonesmode", {40, 26, 25}, U8, 1},
    {"device.altibaro.profile", {60, 40, 39}, U8, 1},
    {"device.altibaro.stormalarm", {61, 41, 40}, U8, 1},
    {"exercise.bikecuffcalibcoeff", {128, 68, 67}, U16, 0.0001},
    {"exercise.footcuffcalibcoeff", {130, -1, -1}, U16, 0.0001},
    {"pairing.device01.type", {64, 44, 43}, U8, 1},
    {"pairing.device01.id", {68, 45, 44}, Id, 1},
    {"pairing.device02.type", {72, 47, 46}, U8, 1},
    {"pairing.device02.id", {76, 48, 47}, Id, 1},
    {"pairing.device03.type", {80, 50, 49}, U8, 1},
    {"pairing.device03.id", {84, 51, 50}, Id, 1},
    {"pairing.device04.type", {88, 53, 52}, U8, 1},
    {"pairing.device04.id", {92, 54, 53}, Id, 1},
    {"pairing.device05.type", {96, 56, 55}, U8, 1},
    {"pairing.device05.id", {100, 57, 56}, Id, 1},
    {"pairing.device06.type", {104, 59, 58}, U8, 1},
    {"pairing.device06.id", {108, 60, 59}, Id, 1},
    {"pairing.device07.type", {112, 62, 61}, U8, 1},
    {"pairing.device07.id", {116, 63, 62}, Id, 1},
    {"pairing.device08.type", {120, 65, 64}, U8, 1},
    {"pairing.device08.id", {124, 66, 65}, Id, 1},
};

// A structure of each firmware: its column of the rows and the bytes the rules outside the
// rows use.
struct Layout {
    // The firmware version the simulated watch reports, which decides through the catalogue rows
    // which device class is created.
    std::uint8_t major, minor;
    // Index into Row::offset: 0 for 2.0, 1 for 1.8, 2 for 1.5 and 1.0.
    int column;
    // The total size in bytes, then byte offsets. Direction and magnitude hold the declination,
    // which has no row of its own because two bytes make one value.
    std::size_t size, altitude, verticalSpeed, contrast, direction, magnitude;
};
// Version 2.3 falls in the catalogue row that starts at 2.1.0, so it is created without the
// dump-read option.
const Layout k20{2, 3, 0, 132, 10, 14, 46, 4, 5};
const Layout k18{1, 8, 1, 70, 3, 7, 29, 42, 43};
const Layout k15{1, 1, 2, 69, 3, 7, 28, 41, 42};
// Same bytes as k15, but version 1.0 is created as a class of its own, so the shared structure is
// checked through both classes.
const Layout k10{1, 0, 2, 69, 3, 7, 28, 41, 42};

// Gives the raw number before the factor is applied. The row must exist in this layout.
std::uint32_t stored(const Bytes& bytes, const Row& row, const Layout& layout) {
    const std::size_t at = static_cast<std::size_t>(row.offset[layout.column]);
    switch (row.kind) {
        case U8:
            return bytes[at];
        case I8:
            // Sign-extended into an unsigned result: the byte 0xFD comes back as 0xFFFFFFFD, so a
            // caller that wants -3 as a double cannot convert the result directly.
            return static_cast<std::uint32_t>(static_cast<std::int8_t>(bytes[at]));
        case U16:
            return legacysim::get16(bytes, at);
        default:
            return layout.column == 0 ? legacysim::get32(bytes, at) : legacysim::get16(bytes, at);
    }
}

// Inverse of stored(): it writes the low byte first and touches no byte beyond the value's width,
// which keeps neighbouring rows intact in the packed older structures.
void store(Bytes& bytes, const Row& row, const Layout& layout, std::uint32_t value) {
    const std::size_t at = static_cast<std::size_t>(row.offset[layout.column]);
    // An Id takes four bytes in column 0 and two in the others, the same split as the default
    // branch of stored().
    const std::size_t width = row.kind == U8 || row.kind == I8        ? 1
                              : row.kind == U16 || layout.column != 0 ? 2
                                                                      : 4;
    for (std::size_t i = 0; i < width; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> 8 * i);
}

// Every row with a value of its own (units of altitude and vertical speed alike, the contrast
// inside its range, pairing types of no sensor family), the declination 11.5 degrees east.
Bytes filled(const Layout& layout) {
    // Bytes that belong to no row stay zero, so a save that writes something there shows up when
    // whole blocks are compared.
    Bytes bytes(layout.size, 0);
    std::uint32_t n = 0;
    for (const Row& row : kRows) {
        // Counted before the skip, so a row that is missing in one structure does not shift the
        // values of the rows after it.
        ++n;
        if (row.offset[layout.column] < 0) continue;
        const std::string path = row.path;
        // Small enough for one byte at any position in the table. The contrast is row 35 and gets
        // 75, inside its accepted range, so a save does not correct it.
        std::uint32_t value = 40 + n;
        if (row.kind == I8) value = static_cast<std::uint32_t>(-3);
        // Above 255, so losing or swapping the high byte changes the value.
        if (row.kind == U16) value = 9000 + 37 * n;
        // The 2.0 ids fill their upper half too. The pairing types come out as 82 to 96, for which
        // a save must leave that upper half alone.
        if (row.kind == Id) value = layout.column == 0 ? 0x12340000u + n : 1000 + n;
        // A save copies the altitude unit over this one. With its own value, 54 instead of 50, the
        // block could not come back unchanged.
        if (path == "device.units.verticalspeed") value = stored(bytes, kRows[9], layout);
        store(bytes, row, layout, value);
    }
    // Direction 2 reads as east in the tree, and the magnitude counts half degrees: 23 gives 11.5.
    bytes[layout.direction] = 2;
    bytes[layout.magnitude] = 23;
    return bytes;
}

// Puts the filled values under the "settings" node, where the tree save looks for them.
ptree settingsOf(const std::function<void(ptree&)>& fill) {
    ptree settings;
    fill(settings);
    ptree tree;
    tree.add_child("settings", settings);
    return tree;
}

}  // namespace

// Each structure's rows at their offsets in base units; saved back, the tree writes the same
// bytes (the rows, the declination, zeros elsewhere) and only the settings request.
TEST(WrenLegacySettings, RowsRoundTripAtTheirOffsets) {
    for (const Layout& layout : {k20, k18, k15, k10}) {
        SCOPED_TRACE(std::to_string(layout.major) + "." + std::to_string(layout.minor));
        const Bytes bytes = filled(layout);
        FoundLegacy found(layout.major, layout.minor, 0,
                          [&](legacysim::SimWatch& watch) { watch.setSettings(bytes); });
        ASSERT_TRUE(found.device);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
        const ptree& settings = tree.get_child("settings");
        std::size_t rows = 0;
        for (const Row& row : kRows) {
            if (row.offset[layout.column] < 0) {
                EXPECT_FALSE(settings.get_child_optional(row.path)) << row.path;
                continue;
            }
            ++rows;
            // The signed row is compared with -3 itself, because stored() returns it as a large
            // unsigned number.
            const double raw = row.kind == I8 ? -3.0 : stored(bytes, row, layout);
            EXPECT_NEAR(raw * row.factor, settings.get<double>(row.path), 1e-9) << row.path;
        }
        // The 1.8 structure lacks the foot sensor row, and 1.5 lacks the orientation as well. The
        // totals catch a row dropped from the table by mistake.
        EXPECT_EQ(layout.column == 0 ? 57u : layout.column == 1 ? 56u : 55u, rows);
        // The tree holds the declination in radians.
        EXPECT_NEAR(11.5 * 3.14159265358979323846 / 180, settings.get<double>("device.declination"),
                    1e-12);
        EXPECT_TRUE(tree.get_child_optional("waypoints"));

        // Only the settings node is carried over; the loaded tree also holds waypoints, which this
        // save is not meant to write.
        ptree back;
        back.add_child("settings", settings);
        // Taken after the load, so the difference counts just the writes of the save.
        const unsigned writes = found.watch().count(11, 1);
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(back));
        EXPECT_EQ(writes + 1, found.watch().count(11, 1));
        EXPECT_EQ(bytes, found.watch().settings());
    }
}

// A contrast outside 30 to 110 is left out of a load (and logged), and written as 73.
TEST(WrenLegacySettings, ContrastOutsideItsRange) {
    Bytes bytes = filled(k18);
    // Below the lower limit of 30, while the other bytes stay valid: the load has to succeed and
    // drop this one value.
    bytes[k18.contrast] = 20;
    FoundLegacy found(1, 8, 2, [&](legacysim::SimWatch& watch) { watch.setSettings(bytes); });
    ASSERT_TRUE(found.device);
    LogCapture log;
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
    EXPECT_FALSE(tree.get_child_optional("settings.device.display.contrast"));
    // The byte right after the contrast still arrives, so the rejected value does not end the load
    // early.
    EXPECT_TRUE(tree.get_child_optional("settings.device.display.invert"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDevice loadSetting: Got invalid contrast 20 from device"));
    // The loaded tree has no contrast at all, so this also covers a save where the value is
    // missing.
    ptree back;
    back.add_child("settings", tree.get_child("settings"));
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(back));
    EXPECT_EQ(73, found.watch().settings()[k18.contrast]);
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "WrenDevice saveSettings: contrast corrected to: 73"));

    // 300 would land in the byte as 44: the tree's number counts.
    for (const auto& c :
         {std::make_pair("120", 73), std::make_pair("110", 110), std::make_pair("30", 30),
          std::make_pair("29", 73), std::make_pair("300", 73), std::make_pair("dim", 73)}) {
        // Both limits are inclusive: 30 and 110 are kept, 29 and 120 become 73. Text that is no
        // number is corrected the same way and does not fail the save.
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(settingsOf([&](ptree& s) {
            s.put("device.display.contrast", c.first);
        })));
        EXPECT_EQ(c.second, found.watch().settings()[k18.contrast]) << c.first;
    }
}

// 1.5 has no orientation and ignores one on a save; 2.0 writes its foot sensor at 130; every
// structure takes the altitude unit for the vertical speed.
TEST(WrenLegacySettings, OrientationFootSensorAndUnitCopy) {
    // The two units differ on purpose, so the copy is visible: the vertical speed byte must end up
    // 1 although the tree says 0.
    const ptree tree = settingsOf([](ptree& s) {
        s.put("device.display.contrast", 50);
        s.put("device.formats.orientation", 3);
        s.put("device.units.altitude", 1);
        s.put("device.units.verticalspeed", 0);
        s.put("exercise.footcuffcalibcoeff", 0.95);
        s.put("exercise.bikecuffcalibcoeff", 1.02);
    });
    struct Case {
        Layout layout;
        int orientation;  // the byte, or -1
        int footCuff;     // the offset, or -1
        std::size_t bikeCuff;
    };
    for (const Case& c : {Case{k20, 21, 130, 128}, Case{k18, 14, -1, 68}, Case{k15, -1, -1, 67}}) {
        SCOPED_TRACE(c.layout.size);
        FoundLegacy found(c.layout.major, c.layout.minor, 0, [&](legacysim::SimWatch& watch) {
            // Starting from zeros, the expected block can be built from the written values alone,
            // and a value the structure has no place for would show as a stray byte.
            watch.setSettings(Bytes(c.layout.size, 0));
        });
        ASSERT_TRUE(found.device);
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
        const Bytes written = found.watch().settings();
        Bytes expected(c.layout.size, 0);
        expected[c.layout.contrast] = 50;
        expected[c.layout.altitude] = 1;
        expected[c.layout.verticalSpeed] = 1;
        if (c.orientation >= 0) expected[c.orientation] = 3;
        if (c.footCuff >= 0) {
            // 0.95 divided by the factor 0.0001 is 9500, or 0x251C: 0x1C goes first, then 0x25.
            // The bike value 10200 is 0x27D8.
            expected[c.footCuff] = 9500 & 0xFF;
            expected[c.footCuff + 1] = 9500 >> 8;
        }
        expected[c.bikeCuff] = 10200 & 0xFF;
        expected[c.bikeCuff + 1] = 10200 >> 8;
        EXPECT_EQ(expected, written);
    }
}

// Only the 2.0 structure has room for the sensor family in the pairing id.
TEST(WrenLegacySettings, PairingFamilyOnlyInTwoZero) {
    const ptree tree = settingsOf([](ptree& s) {
        s.put("device.display.contrast", 50);
        s.put("pairing.device01.type", 2);
        s.put("pairing.device01.id", 1234);
    });
    for (const Layout& layout : {k20, k18}) {
        FoundLegacy found(layout.major, layout.minor, 0);
        ASSERT_TRUE(found.device);
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
        const Bytes written = found.watch().settings();
        // Stops the test before the fixed offsets below are read from a block of another size.
        ASSERT_EQ(layout.size, written.size());
        if (layout.column == 0) {
            EXPECT_EQ(2, written[64]);
            // Type 2 puts 0x0204 in the upper half and leaves the id in the lower one: 1234 is
            // 0x04D2, so the stored number is 0x020404D2.
            EXPECT_EQ(1234u | 0x0204u << 16, legacysim::get32(written, 68));
        } else {
            EXPECT_EQ(2, written[44]);
            EXPECT_EQ(1234, legacysim::get16(written, 45));
            // The older records are three bytes apart. Four id bytes written at 45 would spill
            // over and leave 4 here.
            EXPECT_EQ(0, written[47]);  // the next record's type
        }
    }
}

namespace {

Bytes twoZeroJsonSettings() {
    Bytes bytes(132, 0);
    bytes[4] = 2;  // direction, negative on this road
    bytes[5] = 23;
    bytes[21] = 1;   // orientation
    // Stored as a negative: 1 here must load as GPSTimeKeeping false.
    bytes[24] = 1;   // no GPS time keeping
    bytes[46] = 50;  // contrast
    bytes[60] = 2;   // altimeter profile
    bytes[62] = 1;   // what the newest structure keeps as blended altitude disabled
    bytes[128] = 10200 & 0xFF;
    bytes[129] = 10200 >> 8;
    // The foot sensor's coefficient sits directly behind the bike sensor's and differs from it, so
    // reading it as a second bike sensor would be noticed.
    bytes[130] = 9100 & 0xFF;
    bytes[131] = 9100 >> 8;
    return bytes;
}

}  // namespace

// The JSON road of 2.0: its 27 keys, one bike sensor, never the blended altitude.
TEST(WrenLegacySettings, TwoZeroJsonLoad) {
    for (const char* model : {"Wren", "Grebe"}) {
        FoundLegacy found(
            2, 3, 7, [](legacysim::SimWatch& watch) { watch.setSettings(twoZeroJsonSettings()); },
            legacyRows(), model);
        ASSERT_TRUE(found.device);
        sjson::Object settings;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(settings));
        const sjson::Array& cuffs = settings.at("BikeCuffs").getArray();
        ASSERT_EQ(1u, cuffs.size());
        EXPECT_DOUBLE_EQ(1.02, cuffs[0].getObject().at("CalibrationCoeff").getReal());
        const sjson::Object& alti = settings.at("AltiBaro").getObject();
        // Profile is the only key, although byte 62 is set: that byte must not surface as a
        // blended altitude.
        EXPECT_EQ(1u, alti.size());
        EXPECT_EQ(2, alti.at("Profile").getInt64());
        EXPECT_EQ(1, settings.at("Units").getObject().at("Orientation").getInt64());
        EXPECT_FALSE(settings.at("Time").getObject().at("GPSTimeKeeping").getBool());
        // The same direction byte that reads as positive in the tree gives a negative angle here.
        EXPECT_NEAR(-11.5 * 3.14159265358979323846 / 180,
                    settings.at("Compass").getObject().at("Declination").getReal(), 1e-12);
        EXPECT_EQ(0u, settings.count("ButtonLock"));
        EXPECT_EQ(0u, settings.count("PowerCuff"));
    }
}

// The first bike sensor only, and only from an object; a coefficient the u16 cannot hold
// writes nothing. The blended altitude is not this structure's.
TEST(WrenLegacySettings, TwoZeroJsonSave) {
    FoundLegacy found(2, 3, 7,
                      [](legacysim::SimWatch& watch) { watch.setSettings(twoZeroJsonSettings()); });
    ASSERT_TRUE(found.device);
    struct Case {
        const char* what;
        sjson::Array cuffs;
        DeviceResult result;
        // The coefficient expected after the case; 10200 is the starting value, so it also stands
        // for an untouched sensor.
        int stored;  // at 128
    };
    const Case cases[] = {
        {"two objects",
         sjson::Array{sjson::Object{{"CalibrationCoeff", 1.05}},
                      sjson::Object{{"CalibrationCoeff", 0.9}}},
         DEVICE_RESULT_OK, 10500},
        {"text first", sjson::Array{"x", sjson::Object{{"CalibrationCoeff", 0.9}}},
         DEVICE_RESULT_OK, 10200},
        // As read from 10010: to the nearest unit, not one below.
        {"read back", sjson::Array{sjson::Object{{"CalibrationCoeff", 10010 / 10000.0}}},
         DEVICE_RESULT_OK, 10010},
        {"too large", sjson::Array{sjson::Object{{"CalibrationCoeff", 7.0}}},
         DEVICE_RESULT_INVALID_INPUT, 10200},
        {"not finite",
         sjson::Array{sjson::Object{{"CalibrationCoeff", std::numeric_limits<double>::infinity()}}},
         DEVICE_RESULT_INVALID_INPUT, 10200},
    };
    LogCapture log;
    for (const Case& c : cases) {
        // Each case starts from the same block, so a value written by one case cannot satisfy the
        // next.
        found.watch().setSettings(twoZeroJsonSettings());
        const unsigned writes = found.watch().count(11, 1);
        const sjson::Object settings{
            {"Display", sjson::Object{{"Invert", true}}},
            {"AltiBaro", sjson::Object{{"BlendedAltitude", true}, {"Profile", 3}}},
            {"BikeCuffs", c.cuffs},
        };
        EXPECT_EQ(c.result, found.device->saveSettings(settings)) << c.what;
        // Begins with the block as it was: a JSON save changes the named values and keeps the
        // rest, such as the declination and the orientation.
        Bytes expected = twoZeroJsonSettings();
        if (c.result == DEVICE_RESULT_OK) {
            EXPECT_EQ(writes + 1, found.watch().count(11, 1)) << c.what;
            expected[47] = 1;
            expected[60] = 3;
            expected[128] = static_cast<std::uint8_t>(c.stored);
            expected[129] = static_cast<std::uint8_t>(c.stored >> 8);
        } else {
            // One bad coefficient stops the whole save. 7.0 would need 70000, above the 65535 a
            // u16 holds, and the valid Invert and Profile changes are not written either.
            EXPECT_EQ(writes, found.watch().count(11, 1)) << c.what;
        }
        EXPECT_EQ(expected, found.watch().settings()) << c.what;
    }
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "CalibrationCoeff out of range"));
}
