/*
 * Tests how a watch's 188-byte settings structure is read, converted and written back on two
 * roads, a property tree and a JSON object. SettingsWatch puts a structure into a simulated watch
 * that counts requests: 11/0 reads it, 11/1 writes it and 11/4 writes waypoints. A tree save
 * builds the structure afresh, so bytes no row interprets become 0, while a JSON save reads the
 * current structure and changes what the object carries. The roads read the declination's
 * direction byte with opposite signs: 2 is positive for the tree and negative for JSON. Tests of
 * the tree conversion alone use saveBinSettings without a watch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <boost/property_tree/ptree.hpp>

#include "legacy/wren/WrenRig.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wren/WrenSettingsSet.h"
#include "sim/legacy/SimBytes.h"
#include "support/LogCapture.h"

using namespace wrentest;
using Parley::Wren::SettingsSet;
using testsupport::LogCapture;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180;

// A settings structure as a watch might hold it: every interpreted field set, and the bytes
// nothing interprets marked so a write-back shows them.
Bytes watchSettings() {
    Bytes s(188, 0);
    // Low byte first: 7550 is 0x1D7E and is stored as 7E 1D.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        s[at] = static_cast<std::uint8_t>(v);
        s[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(48, 7550);  // 75.5 kg
    put16(50, 1985);
    s[52] = 180;  // max HR, bpm
    s[53] = 48;
    s[54] = 7;  // fitness level
    s[55] = 1;
    s[56] = 182;  // cm
    s[4] = 2;     // declination direction
    s[5] = 23;    // half degrees
    s[9] = 1;     // air pressure unit
    s[10] = 1;    // altitude unit
    s[13] = 1;    // temperature unit
    s[14] = 0;    // vertical speed unit
    s[24] = 1;    // no GPS time sync
    // A signed byte: -3 is stored as 0xFD and has to load as -3, not 253.
    s[33] = static_cast<std::uint8_t>(-3);
    s[46] = 9;  // contrast
    s[47] = 1;  // invert
    s[62] = 1;  // blended altitude disabled
    // The three bike calibration coefficients in units of 1/10000: 1.02, 0.99 and 1.0001.
    put16(128, 10200);
    put16(130, 9900);
    put16(132, 10001);
    // Pairing records are 8 bytes apart. The id of record 2 is at 68 + 8 = 76 and holds 0x2710,
    // which is 10000.
    s[72] = 1;  // pairing record 2: type, id
    s[76] = 0x10;
    s[77] = 0x27;
    // Markers in the first and last byte: a tree save has to clear them and a JSON save has to
    // keep them.
    s[0] = 0xAA;
    s[187] = 0xBB;
    return s;
}

ptree withOptions(std::initializer_list<std::pair<const char*, const char*>> extra) {
    ptree rowOptions = options();
    for (const auto& option : extra) rowOptions.put(option.first, option.second);
    return rowOptions;
}

struct SettingsWatch {
    // The lambda captures the settings parameter by reference and moves from it, so it has to run
    // once and while found is being constructed.
    explicit SettingsWatch(Bytes settings = watchSettings(), const ptree& rowOptions = options(),
                           const char* model = "Wren")
        : found(
              rowOptions,
              [&](legacysim::SimWatch& watch) { watch.setSettings(std::move(settings)); },
              identity(model)) {}
    legacysim::SimWatch& watch() { return found.watch(); }
    // Dereferences the device unchecked, so a test asserts found.device before it calls this.
    WrenDevice& device() { return *found.device; }
    FoundWren found;
};

// Counts the nodes without children. An empty tree is such a node itself and counts 1.
std::size_t leaves(const ptree& tree) {
    if (tree.empty()) return 1;
    std::size_t n = 0;
    for (const auto& child : tree) n += leaves(child.second);
    return n;
}

// The least settings tree: everything 0 but what the test puts.
ptree settingsTree(const std::function<void(ptree&)>& fill) {
    ptree settings;
    fill(settings);
    ptree tree;
    tree.add_child("settings", settings);
    return tree;
}

// The fill of 0x5A makes a byte that saveBinSettings leaves unwritten show up, where a cleared
// structure would hide it behind an expected 0.
SettingsSet bin(WrenDevice& device, const ptree& tree) {
    SettingsSet structure;
    std::fill(std::begin(structure.bytes), std::end(structure.bytes), 0x5A);
    EXPECT_EQ(DEVICE_RESULT_OK, device.saveBinSettings(tree, structure));
    return structure;
}

const sjson::Value& at(const sjson::Object& object, const char* a, const char* b = nullptr) {
    const sjson::Value& first = object.at(a);
    return b ? first.getObject().at(b) : first;
}

}  // namespace

// The tree road: the 85 rows in their base units, the declination in radians, the waypoints.
TEST(WrenSettingsTree, LoadGivesTheRowsInBaseUnits) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
    const ptree& settings = tree.get_child("settings");
    // The 85 rows and the declination, which is computed from two bytes. The waypoints lie outside
    // this subtree and are not counted.
    EXPECT_EQ(86u, leaves(settings));
    // Units change on the way: 7550 / 100 = 75.5 kg, 180 beats a minute / 60 = 3.0 a second, level
    // 7 / 10 = 0.7 and 182 cm = 1.82 m.
    EXPECT_DOUBLE_EQ(75.5, settings.get<double>("personal.weight"));
    EXPECT_DOUBLE_EQ(3.0, settings.get<double>("personal.heartrate.max"));
    EXPECT_DOUBLE_EQ(0.8, settings.get<double>("personal.heartrate.rest"));
    EXPECT_DOUBLE_EQ(0.7, settings.get<double>("personal.activitylevel"));
    EXPECT_DOUBLE_EQ(1.82, settings.get<double>("personal.height"));
    EXPECT_EQ(-3, settings.get<int>("device.time.timezone"));
    EXPECT_DOUBLE_EQ(1.02, settings.get<double>("exercise.bikecuffcalibcoeff"));
    EXPECT_EQ(10000u, settings.get<unsigned>("pairing.device02.id"));
    // Direction 2 is positive on this road: 23 half degrees.
    EXPECT_NEAR(11.5 * kDegree, settings.get<double>("device.declination"), 1e-12);
    EXPECT_TRUE(tree.get_child_optional("waypoints"));
    EXPECT_EQ(1u, w.watch().count(11, 0));
}

// Direction 1 is negative on the tree road, 0 is none whatever the magnitude.
TEST(WrenSettingsTree, LoadReadsTheDeclinationDirection) {
    // The magnitude counts half degrees, so 11 with direction 1 is -5.5 degrees. A direction of 7
    // reads as positive, just as 2 does, and direction 0 discards the magnitude 40.
    const struct {
        std::uint8_t direction, magnitude;
        double degrees;
    } cases[] = {{0, 40, 0}, {1, 11, -5.5}, {2, 1, 0.5}, {7, 3, 1.5}};
    Bytes settings(188, 0);
    SettingsWatch w(settings);
    ASSERT_TRUE(w.found.device);
    for (const auto& c : cases) {
        settings[4] = c.direction;
        settings[5] = c.magnitude;
        // The same device loads again after the watch's bytes change, so a load that reused an
        // earlier structure would fail here.
        w.watch().setSettings(settings);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
        EXPECT_NEAR(c.degrees * kDegree, tree.get<double>("settings.device.declination"), 1e-12)
            << int(c.direction);
    }
}

// The read task takes a short answer into a cleared structure and cuts a long one.
TEST(WrenSettingsTree, ShortAndLongAnswersFillTheStructure) {
    Bytes shortAnswer(100, 0);
    shortAnswer[56] = 170;
    Bytes longAnswer = watchSettings();
    longAnswer.resize(300, 0xEE);
    for (const Bytes& answer : {shortAnswer, longAnswer}) {
        SettingsWatch w(answer);
        ASSERT_TRUE(w.found.device);
        SettingsSet structure;
        // The old content 0x77 must not survive behind a short answer: bytes 100 to 187 have to
        // come out as 0.
        std::fill(std::begin(structure.bytes), std::end(structure.bytes), 0x77);
        ASSERT_EQ(DEVICE_RESULT_OK, WrenDeviceBase::readSettings(&w.device(), structure));
        // The resize pads the 100-byte answer with zeros and cuts the 300-byte one, so the same
        // comparison serves both.
        Bytes expected = answer;
        expected.resize(188, 0);
        EXPECT_EQ(expected, Bytes(std::begin(structure.bytes), std::end(structure.bytes)));
    }
}

TEST(WrenSettingsTree, FailedReadLeavesTheStructure) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    w.watch().setErrorFlags(11, 0, 0x01);
    SettingsSet structure;
    // The marker has to survive, so the structure may be cleared or filled only once the read has
    // succeeded.
    structure.bytes[7] = 0x42;
    EXPECT_NE(DEVICE_RESULT_OK, WrenDeviceBase::readSettings(&w.device(), structure));
    EXPECT_EQ(0x42, structure.bytes[7]);
    ptree tree;
    EXPECT_NE(DEVICE_RESULT_OK, w.device().loadSettings(tree));
    EXPECT_FALSE(tree.get_child_optional("settings"));
}

// A tree save writes every byte: the rows, the declination and nothing else.
TEST(WrenSettingsTree, SaveRoundTripsTheRows) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
    // Without this the save would write the loaded waypoints too, and the last check of this test
    // would fail.
    tree.erase("waypoints");
    // The declination returns to the same bytes: 11.5 degrees are 115 tenths, (115 + 2.5) / 5 =
    // 23.5, cut to 23 half degrees, and the positive sign gives direction 2.
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(tree));
    Bytes expected = watchSettings();
    expected[0] = expected[187] = 0;  // bytes no row interprets are written as 0
    expected[14] = expected[10];      // vertical speed takes the altitude unit
    expected[78] = 0x03;  // pairing record 2 of type 1 gets its family: 0x0203 above the id
    expected[79] = 0x02;
    EXPECT_EQ(expected, w.watch().settings());
    EXPECT_EQ(0u, w.watch().count(11, 4));  // no waypoints in the tree: none written
}

TEST(WrenSettingsTree, DeclinationIsWrittenInHalfDegrees) {
    // The magnitude is the tenths of a degree plus 2.5, divided by 5 and cut to a whole number.
    // 0.01 radians are 5.73 tenths: (5.73 + 2.5) / 5 = 1.6 gives 1. A declination of 0 gives 0.5,
    // which is cut to 0.
    const struct {
        const char* radians;
        std::uint8_t direction, magnitude;
    } cases[] = {
        {"-0.1", 1, 11},                                // 5.73 degrees: (57.3 + 2.5) / 5 = 11.96
        {"0.01", 0, 1},                                 // below one degree: no direction
        {"0.1", 2, 11},  {"0", 0, 0}, {nullptr, 0, 0},  // missing counts 0
    };
    WrenDevice device;
    for (const auto& c : cases) {
        const SettingsSet s = bin(device, settingsTree([&](ptree& t) {
                                      if (c.radians) t.put("device.declination", c.radians);
                                  }));
        // A null const char* must not be streamed, so the missing case prints a word of its own.
        EXPECT_EQ(c.direction, s.bytes[4]) << (c.radians ? c.radians : "missing");
        EXPECT_EQ(c.magnitude, s.bytes[5]) << (c.radians ? c.radians : "missing");
    }
}

// The round trip loses a declination below one degree: the magnitude 1 is stored, but with
// direction 0 the load ignores it and gives 0.
TEST(WrenSettingsTree, SmallDeclinationReadsBackAsNone) {
    SettingsWatch w(Bytes(188, 0));
    ASSERT_TRUE(w.found.device);
    ASSERT_EQ(
        DEVICE_RESULT_OK,
        w.device().saveSettings(settingsTree([](ptree& t) { t.put("device.declination", 0.01); })));
    EXPECT_EQ(0, w.watch().settings()[4]);
    EXPECT_EQ(1, w.watch().settings()[5]);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
    EXPECT_EQ(0.0, tree.get<double>("settings.device.declination"));
}

// One text is no number and the other is a number far too large for the magnitude byte. Both have
// to be refused before the 11/1 request, so the watch keeps its settings.
TEST(WrenSettingsTree, BadDeclinationWritesNothing) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    LogCapture log;
    for (const char* text : {"east", "1e300"}) {
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, w.device().saveSettings(settingsTree([&](ptree& t) {
            t.put("device.declination", text);
        }))) << text;
    }
    EXPECT_EQ(0u, w.watch().count(11, 1));
    EXPECT_EQ(watchSettings(), w.watch().settings());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "WrenDevice saveSettings: invalid"));
}

// The tree holds conflicting units, which shows that the vertical speed's own value is ignored and
// byte 14 copies byte 10.
TEST(WrenSettingsTree, VerticalSpeedTakesTheAltitudeUnit) {
    WrenDevice device;
    const SettingsSet s = bin(device, settingsTree([](ptree& t) {
                                  t.put("device.units.altitude", 1);
                                  t.put("device.units.verticalspeed", 0);
                              }));
    EXPECT_EQ(1, s.bytes[10]);
    EXPECT_EQ(1, s.bytes[14]);
}

// Records 1 to 3 of their sensor type get the family in the id's upper 16 bits.
TEST(WrenSettingsTree, PairingIdsOfTheFirstRecordsGetTheirFamily) {
    // Record 2 of type 1 has family 0x0203, so id 1234 becomes 0x0203 * 65536 + 1234 = 33752274.
    // An id above 65535 already uses the upper bits and stays, and so does 0. A type that is not
    // the record's own adds no family, and record 4 has none; 65535 is the largest id that gets
    // one.
    const struct {
        int record, type;
        std::uint32_t id, written;
    } cases[] = {
        {2, 1, 1234, 33752274}, {2, 1, 70000, 70000},      {2, 1, 0, 0},       {2, 2, 1234, 1234},
        {1, 2, 5, 0x02040005},  {3, 3, 65535, 0x020BFFFF}, {4, 1, 1234, 1234},
    };
    WrenDevice device;
    for (const auto& c : cases) {
        const std::string record = "pairing.device0" + std::to_string(c.record);
        const SettingsSet s = bin(device, settingsTree([&](ptree& t) {
                                      t.put(record + ".type", c.type);
                                      t.put(record + ".id", c.id);
                                  }));
        // The 32-bit ids start at byte 68, one every 8 bytes, so record 4 has its id at 92.
        EXPECT_EQ(c.written, s.get32(68 + 8 * (c.record - 1))) << record << " id " << c.id;
    }
}

// Without a "settings" child the tree itself is the settings tree.
TEST(WrenSettingsTree, TreeWithoutSettingsChildIsTheSettings) {
    WrenDevice device;
    ptree tree;
    tree.put("personal.height", 1.75);
    SettingsSet s;
    ASSERT_EQ(DEVICE_RESULT_OK, device.saveBinSettings(tree, s));
    EXPECT_EQ(175, s.bytes[56]);
}

// The save writes the structure, then the tree's waypoints; a refused write writes nothing more.
TEST(WrenSettingsTree, SaveWritesWaypointsAfterTheStructure) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    ptree tree = settingsTree([](ptree&) {});
    // Even an empty waypoints child causes a waypoint write; a tree without the child causes none,
    // as SaveRoundTripsTheRows checks.
    tree.put_child("waypoints", ptree());
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(tree));
    EXPECT_EQ(1u, w.watch().count(11, 1));
    EXPECT_EQ(1u, w.watch().count(11, 4));

    // The structure is written first. When that write is refused the waypoint count stays at 1, so
    // the watch gets no new waypoints beside old settings.
    w.watch().setErrorFlags(11, 1, 0x01);
    EXPECT_NE(DEVICE_RESULT_OK, w.device().saveSettings(tree));
    EXPECT_EQ(1u, w.watch().count(11, 4));
}

// The KFL road loads the 17/0 block into the structure (at most 188 bytes, zeros after a short
// one) and never writes.
TEST(WrenSettingsTree, KflSettingsLoadByBlockAndSaveNothing) {
    const ptree rowOptions = withOptions({{"kflsettings", ""}});
    // No block at all, one that ends between the height at byte 56 and the coefficient at byte
    // 128, and one longer than the structure.
    for (const std::size_t length : {std::size_t{0}, std::size_t{60}, std::size_t{400}}) {
        Bytes block = watchSettings();
        block[186] = 3;
        block.resize(length, 0xEE);
        // The ordinary settings are all 0, so a value that is not 0 can only come from the 17/0
        // block.
        SettingsWatch w(Bytes(188, 0), rowOptions);
        ASSERT_TRUE(w.found.device);
        w.watch().setBlob(17, 0, block);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(tree));
        EXPECT_EQ(0u, w.watch().count(11, 0));
        EXPECT_GE(w.watch().count(17, 0), 1u);
        const ptree& settings = tree.get_child("settings");
        // A field is filled only when the block reaches past its byte: with 60 bytes the height is
        // 1.82, while the coefficient and the plan source at byte 186 stay 0.
        EXPECT_DOUBLE_EQ(length > 56 ? 1.82 : 0.0, settings.get<double>("personal.height"));
        EXPECT_EQ(length > 128 ? 10200 / 10000.0 : 0.0,
                  settings.get<double>("exercise.bikecuffcalibcoeff"))
            << length;
        EXPECT_EQ(length > 186 ? 3 : 0, settings.get<int>("sports.plans.source")) << length;

        // The refusal belongs to saveSettings alone. saveBinSettings still converts the same tree,
        // as the end of the loop checks.
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, w.device().saveSettings(tree));
        EXPECT_EQ(0u, w.watch().count(11, 1));
        SettingsSet s;
        ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveBinSettings(tree, s));
        EXPECT_EQ(length > 56 ? 182 : 0, s.bytes[56]);
    }
}

// The JSON road: the 31 rows, the declination (direction 2 negative), GPS time keeping,
// blended altitude and the bike sensors.
TEST(WrenSettingsJson, LoadFillsTheObject) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    sjson::Object settings;
    // A load replaces the object's content instead of merging into it, so a member from before
    // must be gone.
    settings["Stale"] = 1;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(settings));
    EXPECT_FALSE(settings.count("Stale"));
    EXPECT_DOUBLE_EQ(75.5, at(settings, "Personal", "Weight").getReal());
    EXPECT_EQ(1985, at(settings, "Personal", "BirthYear").getInt());
    EXPECT_DOUBLE_EQ(3.0, at(settings, "Personal", "MaxHR").getReal());
    EXPECT_TRUE(at(settings, "Display", "Invert").getBool());
    EXPECT_EQ(1, at(settings, "Units", "AirPressure").getInt());
    // The same bytes, direction 2 and magnitude 23, read as +11.5 degrees on the tree road.
    EXPECT_NEAR(-11.5 * kDegree, at(settings, "Compass", "Declination").getReal(), 1e-12);
    // Bytes 24 and 62 are flags for switching something off, so a stored 1 becomes false here and
    // for BlendedAltitude below.
    EXPECT_FALSE(at(settings, "Time", "GPSTimeKeeping").getBool());
    EXPECT_EQ(0, at(settings, "Time", "Format").getInt());
    EXPECT_FALSE(at(settings, "AltiBaro", "BlendedAltitude").getBool());
    const sjson::Array& cuffs = settings.at("BikeCuffs").getArray();
    ASSERT_EQ(3u, cuffs.size());
    EXPECT_DOUBLE_EQ(1.02, cuffs[0].getObject().at("CalibrationCoeff").getReal());
    EXPECT_DOUBLE_EQ(0.99, cuffs[1].getObject().at("CalibrationCoeff").getReal());
    EXPECT_DOUBLE_EQ(1.0001, cuffs[2].getObject().at("CalibrationCoeff").getReal());
}

// The model decides what a load gives: this one leaves out AltiBaro and two of the units but keeps
// the altitude unit.
TEST(WrenSettingsJson, SiskinHasNoAltimeterOrItsUnits) {
    SettingsWatch w(watchSettings(), options(), "Siskin");
    ASSERT_TRUE(w.found.device);
    sjson::Object settings;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(settings));
    EXPECT_FALSE(settings.count("AltiBaro"));
    const sjson::Object& units = settings.at("Units").getObject();
    EXPECT_FALSE(units.count("AirPressure"));
    EXPECT_FALSE(units.count("Temperature"));
    EXPECT_TRUE(units.count("Altitude"));

    // Its saves still take the blended altitude.
    settings["AltiBaro"] = sjson::Object{{"BlendedAltitude", true}};
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(settings));
    // Byte 62 was 1, meaning disabled, so true on the JSON side has to turn it into 0.
    EXPECT_EQ(0, w.watch().settings()[62]);
}

// A save changes what the object carries and writes back every other byte as read.
TEST(WrenSettingsJson, SaveAppliesTheObjectToTheCurrentSettings) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    // The "x" among the bike sensors is no object. It is skipped and takes no place, so 0.9
    // becomes the second coefficient at byte 130 and not the third at 132.
    const sjson::Object settings{
        {"Personal", sjson::Object{{"Height", 1.76}, {"MaxHR", 3.1}}},
        {"Compass", sjson::Object{{"Declination", 0.2}}},
        {"Time", sjson::Object{{"GPSTimeKeeping", true}}},
        {"AltiBaro", sjson::Object{{"BlendedAltitude", true}}},
        {"Display", sjson::Object{{"Invert", false}}},
        {"BikeCuffs", sjson::Array{sjson::Object{{"CalibrationCoeff", 1.05}}, "x",
                                   sjson::Object{{"CalibrationCoeff", 0.9}}}},
    };
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(settings));
    Bytes expected = watchSettings();
    expected[56] = 176;
    // 3.1 beats a second * 60 = 186 a minute.
    expected[52] = 186;
    expected[4] = 1;  // positive on this road; 11.46 degrees: (114.6 + 2.5) / 5 = 23.4
    expected[5] = 23;
    expected[24] = 0;
    expected[62] = 0;
    expected[47] = 0;
    expected[128] = 10500 & 0xFF;
    expected[129] = 10500 >> 8;
    expected[130] = 9000 & 0xFF;
    expected[131] = 9000 >> 8;
    EXPECT_EQ(expected, w.watch().settings());  // 132 as read, bytes 0 and 187 kept
}

TEST(WrenSettingsJson, DeclinationDirections) {
    // Unlike the tree road, this one keeps a direction below one degree: 0.001 radians are 0.57
    // tenths, and (0.57 + 2.5) / 5 = 0.6 is cut to magnitude 0 with direction 1. Exactly 0 clears
    // both bytes.
    const struct {
        double radians;
        std::uint8_t direction, magnitude;
    } cases[] = {{-0.2, 2, 23}, {0.2, 1, 23}, {0, 0, 0}, {0.001, 1, 0}};
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    Bytes before = watchSettings();
    // No case expects 7 or 99, so a byte the save failed to write would show.
    before[4] = 7;
    before[5] = 99;
    for (const auto& c : cases) {
        w.watch().setSettings(before);
        ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(sjson::Object{
                                        {"Compass", sjson::Object{{"Declination", c.radians}}}}));
        EXPECT_EQ(c.direction, w.watch().settings()[4]) << c.radians;
        EXPECT_EQ(c.magnitude, w.watch().settings()[5]) << c.radians;
    }
    // A declination that is no number leaves both bytes.
    w.watch().setSettings(before);
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(sjson::Object{
                                    {"Compass", sjson::Object{{"Declination", "west"}}}}));
    EXPECT_EQ(7, w.watch().settings()[4]);
    EXPECT_EQ(99, w.watch().settings()[5]);
}

// A coefficient whose 1/10000 do not fit 16 bits, or that is not finite, is refused whole.
TEST(WrenSettingsJson, CoefficientOutOfRangeWritesNothing) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    LogCapture log;
    // 6.5536 is 65536 units, one more than 16 bits hold, and -0.0001 is -1. The other two are not
    // finite.
    for (const double v : {6.5536, -0.0001, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()}) {
        // The height and the first coefficient are valid, so a save that applied members before it
        // found the bad one would change the watch.
        const sjson::Object settings{
            {"Personal", sjson::Object{{"Height", 1.5}}},
            {"BikeCuffs", sjson::Array{sjson::Object{{"CalibrationCoeff", 1.0}},
                                       sjson::Object{{"CalibrationCoeff", v}}}}};
        EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, w.device().saveSettings(settings)) << v;
    }
    EXPECT_EQ(0u, w.watch().count(11, 1));
    EXPECT_EQ(watchSettings(), w.watch().settings());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "CalibrationCoeff out of range"));

    // 65535 is the largest that fits.
    ASSERT_EQ(DEVICE_RESULT_OK,
              w.device().saveSettings(sjson::Object{
                  {"BikeCuffs", sjson::Array{sjson::Object{{"CalibrationCoeff", 6.55351}}}}}));
    // 6.55351 is 65535.1 units, which rounds down to 0xFFFF and still fits.
    EXPECT_EQ(0xFFFF, legacysim::get16(w.watch().settings(), 128));
}

// A read-then-save gives every coefficient back: 0.8000 to 1.2000 in steps of 0.0001 scale to
// their own units, to the nearest (the integer part lost one in 197 of them); 1.05 and 0.9
// give 10500 and 9000. Through the watch, three that lost one.
TEST(WrenSettingsJson, CoefficientsSurviveAReadThenSave) {
    // n / 10000.0 is often not exact in binary, and multiplied back it can fall just below n.
    // Rounding to the nearest unit recovers n where cutting would give n - 1.
    for (int n = 8000; n <= 12000; ++n) {
        std::uint16_t units = 0;
        ASSERT_TRUE(Parley::Wren::SettingsJson::coefficientUnits(n / 10000.0, units)) << n;
        EXPECT_EQ(n, units);
    }
    for (const auto& [coefficient, expected] : {std::pair{1.05, 10500}, std::pair{0.9, 9000}}) {
        std::uint16_t units = 0;
        ASSERT_TRUE(Parley::Wren::SettingsJson::coefficientUnits(coefficient, units));
        EXPECT_EQ(expected, units) << coefficient;
    }

    Bytes held = watchSettings();
    const std::uint16_t cuffs[] = {10010, 8009, 11985};
    for (std::size_t i = 0; i < 3; ++i) {
        held[128 + 2 * i] = static_cast<std::uint8_t>(cuffs[i]);
        held[129 + 2 * i] = static_cast<std::uint8_t>(cuffs[i] >> 8);
    }
    SettingsWatch w(held);
    ASSERT_TRUE(w.found.device);
    sjson::Object settings;
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().loadSettings(settings));
    // The loaded object goes back unchanged, so a difference in the coefficients can only come
    // from the conversion.
    ASSERT_EQ(DEVICE_RESULT_OK, w.device().saveSettings(settings));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(cuffs[i], legacysim::get16(w.watch().settings(), 128 + 2 * i)) << i;
}

TEST(WrenSettingsJson, FailedReadWritesNothing) {
    SettingsWatch w;
    ASSERT_TRUE(w.found.device);
    LogCapture log;
    w.watch().setErrorFlags(11, 0, 0x01);
    sjson::Object settings;
    EXPECT_NE(DEVICE_RESULT_OK, w.device().loadSettings(settings));
    // Even an empty object needs the read, because the save starts from the watch's current bytes.
    // Without them it must not send 11/1, or it would overwrite settings the object does not
    // mention.
    EXPECT_NE(DEVICE_RESULT_OK, w.device().saveSettings(sjson::Object{}));
    EXPECT_EQ(0u, w.watch().count(11, 1));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "WrenDevice::loadSettings: Failed to read settings"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDevice::saveSettings: Failed to read current settings"));
}
