/*
 * Checks how waypoint lists become a binary area and come back, and how route points become
 * waypoints. convertRoutePoints makes input for createBinary, which build wraps, and parse reads
 * the image. A 6-byte header holds version, count and checksum; records start at offset 32 and
 * take 52 bytes in version 820 or 54 in 822, which adds the altitude. Positions go in as integers
 * of 1e-7 degree and come out as degrees. The type mapping flag must match on both sides, because
 * it decides how types are stored and read.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CreateBinaryContract.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using testsupport::LogCapture;
using Vellum::BinaryBlockInfo;
using Vellum::WaypointsAreaConverter;
using Bytes = std::vector<unsigned char>;

const char* const kTooMany = "createWaypointsBinary: Too many waypoints";
const char* const kInvalidBinary = "WaypointsAreaConverter::parse: invalid binary";

struct Built {
    bool ok;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
};

// The defaults give version 820 with the type mapping on, so records are 52 bytes long unless a
// test asks for the altitude.
Built build(const ltjson::Json& waypoints, unsigned long areaSize, bool withAltitude = false,
            bool typeMapping = true) {
    Built built{false, {}, {}};
    built.ok = WaypointsAreaConverter::createBinary(waypoints, areaSize, built.image, built.blocks,
                                                    withAltitude, typeMapping);
    return built;
}

// Reads low byte first: E8 07 gives 0x07E8, which is 2024. Both `at` and at + 1 must lie inside
// the image.
uint16_t u16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Reads up to the first zero, so the field must contain one. The 16-byte name fields do, since
// names are cut to 15 bytes.
std::string text(const Bytes& bytes, size_t at) {
    return std::string(reinterpret_cast<const char*>(&bytes[at]));
}

// A waypoint object as the driver writes it, positions in 1e-7 degree.
std::string waypoint(const std::string& name, const std::string& more = "") {
    // The name enters the JSON text unescaped, so it must not contain quotes or backslashes.
    return R"({"Latitude": 601234567, "Longitude": 249876543, "Name": ")" + name +
           R"(", "Timestamp": "2024-02-29T13:45:07")" + (more.empty() ? "" : ", " + more) + "}";
}

ltjson::Json list(const std::vector<std::string>& objects) {
    std::string out = "[";
    for (size_t i = 0; i < objects.size(); ++i) out += (i ? ", " : "") + objects[i];
    return json(out + "]");
}

uint16_t crcOf(const Bytes& bytes, size_t from, size_t length) {
    Vellum::AreaCrc crc;
    crc.process(bytes.data() + from, length);
    return crc.checksum();
}

}  // namespace

TEST(AreaCrc, IsCcittFalse) {
    // 0x29B1 is the standard check value of CRC-16/CCITT-FALSE for these nine digits.
    const std::string check = "123456789";
    Vellum::AreaCrc whole;
    whole.process(reinterpret_cast<const unsigned char*>(check.data()), check.size());
    EXPECT_EQ(0x29B1, whole.checksum());
    // Feeding 4 bytes and then 5 must give the same result as all 9 at once, because the state
    // carries over between calls to process. The same state is why a fresh object is needed here.
    Vellum::AreaCrc split;
    split.process(reinterpret_cast<const unsigned char*>(check.data()), 4);
    split.process(reinterpret_cast<const unsigned char*>(check.data()) + 4, 5);
    EXPECT_EQ(0x29B1, split.checksum());
}

TEST(WaypointsAreaConverter, EmptyListIsAHeaderOnly) {
    for (const bool withAltitude : {false, true}) {
        const Built built = build(json("[]"), 100, withAltitude);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(withAltitude ? 822 : 820, u16(built.image, 0));
        EXPECT_EQ(0, u16(built.image, 2));
        // With no records the checksum is still at its start value, 0xFFFF.
        EXPECT_EQ(0xFFFF, u16(built.image, 4));
        // The 94 bytes behind the 6-byte header are 0xFF filler up to the area size of 100. The
        // single block covers the header alone.
        EXPECT_EQ(Bytes(94, 0xFF), Bytes(built.image.begin() + 6, built.image.end()));
        ASSERT_EQ(1u, built.blocks.size());
        EXPECT_EQ(0u, built.blocks[0].offset);
        EXPECT_EQ(6u, built.blocks[0].size);
    }
}

TEST(WaypointsAreaConverter, AreaMustHoldTheTable) {
    LogCapture log;
    // Even an empty list needs 32 bytes, because the table starts there although the header ends
    // at 6.
    EXPECT_FALSE(build(json("[]"), 31).ok);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kTooMany));
    EXPECT_FALSE(build(json("{}"), 100).ok);

    const ltjson::Json two = list({waypoint("One"), waypoint("Two")});
    // Two records need 32 + 2 * 52 = 136 bytes, or 140 with altitude. An exact fit is accepted and
    // one byte less is refused.
    EXPECT_TRUE(build(two, 32 + 2 * 52).ok);
    EXPECT_FALSE(build(two, 32 + 2 * 52 - 1).ok);
    EXPECT_TRUE(build(two, 32 + 2 * 54, true).ok);
    EXPECT_FALSE(build(two, 32 + 2 * 54 - 1, true).ok);

    // Of the four sizes, 31 and 135 are too small, 136 fits exactly and 4096 has room to spare, so
    // 2 must succeed.
    const size_t fits = binaryareatest::checkCreateBinaryContract(
        [&two](unsigned long size, Bytes& image, std::vector<BinaryBlockInfo>& blocks) {
            return WaypointsAreaConverter::createBinary(two, size, image, blocks, false, true);
        },
        {31, 135, 136, 4096});
    EXPECT_EQ(2u, fits);
}

TEST(WaypointsAreaConverter, RecordFields) {
    const Built built =
        build(list({waypoint("Summit", R"("Type": 12, "Altitude": -12)")}), 200, true, true);
    ASSERT_TRUE(built.ok);
    const Bytes& image = built.image;
    // With altitude, a record has the latitude at 0, altitude at 8, name at 10, route name at 26,
    // time at 42 and type at 50. Without it, the fields behind the altitude come 2 bytes earlier,
    // so other tests look for the name at 8 and the type at 48.
    const size_t at = 32;
    EXPECT_EQ(601234567, static_cast<int32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                                              image[at + 3] << 24));
    // The altitude is signed: -12 is stored as F4 FF, which u16 alone would read as 65524.
    EXPECT_EQ(-12, static_cast<int16_t>(u16(image, at + 8)));
    EXPECT_EQ("Summit", text(image, at + 10));
    EXPECT_EQ(Bytes(16, 0), Bytes(image.begin() + at + 26, image.begin() + at + 42));
    // 0x07E8 is 2024, followed by month, day, hour, minute, second and a zero byte. Type 12 goes
    // through the mapping and is stored as 16 with subtype 0. The byte after the subtype is the
    // number at the end of the name, 0 because "Summit" has none.
    EXPECT_EQ((Bytes{0xE8, 0x07, 2, 29, 13, 45, 7, 0, 16, 0, 0, 0}),
              Bytes(image.begin() + at + 42, image.begin() + at + 54));
    // The checksum covers only the record bytes, here 54 from offset 32, and leaves out the header
    // and the gap behind it.
    EXPECT_EQ(crcOf(image, 32, 54), u16(image, 4));
    EXPECT_EQ(1u, u16(image, 2));
    // Records add a second block for the table; an empty list has the header block alone.
    ASSERT_EQ(2u, built.blocks.size());
    EXPECT_EQ(32u, built.blocks[1].offset);
    EXPECT_EQ(54u, built.blocks[1].size);
}

TEST(WaypointsAreaConverter, NamesAreCutAtACharacter) {
    // The 15th byte of the second name is the first of a two-byte character.
    const struct {
        // A name field has 16 bytes, 15 of them for text. Fourteen letters and the two-byte ü
        // would need 16, so the ü is left out whole and no broken UTF-8 is stored. The route name
        // is cut by the same rule, which is why the same text goes into both fields.
        std::string name, stored;
    } cases[] = {{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
                 {"ABCDEFGHIJKLMNü", "ABCDEFGHIJKLMN"},
                 {"Long route name here", "Long route name"}};
    for (const auto& c : cases) {
        const Built built =
            build(list({waypoint(c.name, R"("Routename": ")" + c.name + "\"")}), 200);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(c.stored, text(built.image, 32 + 8)) << c.name;
        EXPECT_EQ(c.stored, text(built.image, 32 + 24)) << c.name;
        // The last byte of the name field, which has to stay zero even behind a full name of 15
        // bytes.
        EXPECT_EQ(0, built.image[32 + 8 + 15]);
    }
}

TEST(WaypointsAreaConverter, TypeIndexFromTheStoredName) {
    // The number comes from the digits that end the name after its cut, and it counts up to 99:
    // "Camp101" gives 0, not 1. "Very long name 1234" loses its digits in the cut to 15 bytes and
    // gives 0 as well, while "ABCDEFGHIJKL99" is 14 bytes long and keeps its 99.
    const struct {
        std::string name;
        int index;
    } cases[] = {{"Camp12", 12},        {"12", 12},  {"Camp0", 0},
                 {"Camp101", 0},        {"Camp", 0}, {"Very long name 1234", 0},
                 {"ABCDEFGHIJKL99", 99}};
    for (const auto& c : cases) {
        const Built built = build(list({waypoint(c.name)}), 200);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(c.index, built.image[32 + 50]) << c.name;
    }
}

TEST(WaypointsAreaConverter, RecordsSortByRouteIndexAndName) {
    // Records are ordered by route name, then route index, then name, so those without a route
    // come first. Y is given index 7 but no route. Had the 7 been kept, Y would sort behind Z, so
    // its place in front shows that the index is dropped before sorting.
    const ltjson::Json input = list({waypoint("B", R"("Routename": "R", "Routeindex": 1)"),
                                     waypoint("A", R"("Routename": "R", "Routeindex": 0)"),
                                     waypoint("Z"), waypoint("Y", R"("Routeindex": 7)")});
    const Built built = build(input, 400);
    ASSERT_TRUE(built.ok);
    const ltjson::Json parsed = WaypointsAreaConverter::parse(built.image, true);
    std::vector<std::string> order;
    for (const auto& item : parsed.array_items())
        order.push_back(item["Name"].string_value() + item["Routename"].string_value() +
                        std::to_string(item["Routeindex"].int_value()));
    // A route index without a route name is not stored.
    EXPECT_EQ((std::vector<std::string>{"Y0", "Z0", "AR0", "BR1"}), order);
}

TEST(WaypointsAreaConverter, ParsesBothVersions) {
    // Hut7 is first in the list but second in the image, since Spring has no route name and sorts
    // ahead of it. That makes parsed[0] Spring in both halves of the test.
    const ltjson::Json input =
        list({waypoint("Hut7", R"("Routename": "Ridge", "Routeindex": 3, "Type": 5)"),
              waypoint("Spring")});
    const Built plain = build(input, 200, false, true);
    ASSERT_TRUE(plain.ok);
    // Version 820 has no altitude field, so the expected objects carry no such member. Spring was
    // given no type, which reads back as 0 with the mapping on.
    EXPECT_TRUE(
        sameJson(WaypointsAreaConverter::parse(plain.image, true),
                 json(R"([{"Latitude": 60.1234567, "Longitude": 24.9876543, "Name": "Spring",
                  "Routename": "", "Routeindex": 0, "Timestamp": "2024-02-29T13:45:07",
                  "Type": 0},
                 {"Latitude": 60.1234567, "Longitude": 24.9876543, "Name": "Hut7",
                  "Routename": "Ridge", "Routeindex": 3, "Timestamp": "2024-02-29T13:45:07",
                  "Type": 5}])")));

    const Built altitude = build(input, 200, true, false);
    ASSERT_TRUE(altitude.ok);
    const ltjson::Json parsed = WaypointsAreaConverter::parse(altitude.image, false);
    ASSERT_EQ(2u, parsed.array_items().size());
    // Spring was given neither altitude nor type. A missing altitude reads as 30000, and a missing
    // type as 255 when the mapping is off, so callers must treat both as "not set".
    EXPECT_EQ(30000, parsed[0]["Altitude"].int_value());
    EXPECT_EQ(255, parsed[0]["Type"].int_value());
    EXPECT_EQ(5, parsed[1]["Type"].int_value());
    EXPECT_EQ(0, altitude.image[32 + 51]);  // no subtype without the mapping
}

TEST(WaypointsAreaConverter, TypesThroughTheMapping) {
    const ltjson::Json input =
        list({waypoint("a", R"("Type": 32)"), waypoint("b"), waypoint("c", R"("Type": 255)"),
              waypoint("d", R"("Type": 15)")});
    const Built built = build(input, 400);
    ASSERT_TRUE(built.ok);
    // The mapping does not bring back each type: 32 is stored as 17 with subtype 0 and returns as
    // 26, while 15 survives as 16 with subtype 3. A missing type and 255 share the pair 255 and
    // 255, and both return as 0.
    const struct {
        unsigned char type, subtype;
        int parsed;
    } expected[] = {{17, 0, 26}, {255, 255, 0}, {255, 255, 0}, {16, 3, 15}};
    const ltjson::Json parsed = WaypointsAreaConverter::parse(built.image, true);
    // The names a to d sort in input order, so index i means the same waypoint in the image and in
    // the result.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].type, built.image[32 + 52 * i + 48]) << i;
        EXPECT_EQ(expected[i].subtype, built.image[32 + 52 * i + 49]) << i;
        EXPECT_EQ(expected[i].parsed, parsed[i]["Type"].int_value()) << i;
    }
}

TEST(WaypointsAreaConverter, DamagedAreasParseToNothing) {
    LogCapture log;
    const Built built = build(list({waypoint("a"), waypoint("b"), waypoint("c")}), 300);
    ASSERT_TRUE(built.ok);
    ASSERT_EQ(3u, WaypointsAreaConverter::parse(built.image, true).array_items().size());

    // The third record starts at 32 + 2 * 52 = 136. Four erased bytes there, over its latitude,
    // are enough to lose the two good records as well.
    Bytes erasedThird = built.image;
    std::fill(erasedThird.begin() + 32 + 104, erasedThird.begin() + 32 + 108, 0xFF);
    // 187 bytes, one fewer than the 32 + 3 * 52 = 188 that the count calls for.
    Bytes shortTable(built.image.begin(), built.image.begin() + 32 + 155);
    Bytes otherVersion = built.image;
    otherVersion[0] = 0x35;  // 821
    // The wholly erased area must give the invalid binary message and not the version one,
    // although its version bytes are FF FF.
    const struct {
        Bytes image;
        const char* message;
    } cases[] = {{erasedThird, kInvalidBinary},
                 {shortTable, kInvalidBinary},
                 {Bytes(5, 0), kInvalidBinary},
                 {Bytes(300, 0xFF), kInvalidBinary},
                 {otherVersion, "WaypointsAreaConverter::parse: unsupported binary version"}};
    for (const auto& c : cases) {
        // Without this, a message logged for an earlier case would satisfy the check of a later
        // one.
        log.clear();
        const ltjson::Json parsed = WaypointsAreaConverter::parse(c.image, true);
        EXPECT_EQ(ltjson::Json::ARRAY, parsed.type());
        EXPECT_TRUE(parsed.array_items().empty());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.message)) << c.message;
    }
}

TEST(WaypointsAreaConverter, StoredTimesReadWithoutAZone) {
    Built built = build(list({waypoint("a")}), 200);
    ASSERT_TRUE(built.ok);
    // An hour of 25 is carried over, so 31 December at 25:00 becomes 1 January at 01:00. A day
    // that does not exist, such as 31 April, is not carried but falls back to 1980-01-01, and
    // erased bytes do the same.
    const struct {
        Bytes fields;  // year, month, day, hour, minute, second
        std::string text;
    } cases[] = {{{0xE8, 0x07, 12, 31, 25, 0, 0}, "2025-01-01T01:00:00"},
                 {{0xE8, 0x07, 4, 31, 0, 0, 0}, "1980-01-01T00:00:00"},
                 {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "1980-01-01T00:00:00"}};
    for (const auto& c : cases) {
        // 40 is the offset of the time in a 52-byte record. The header checksum is not renewed
        // after this change, and parse still returns the waypoint, so it does not refuse an image
        // over a checksum mismatch.
        std::copy(c.fields.begin(), c.fields.end(), built.image.begin() + 32 + 40);
        EXPECT_EQ(c.text,
                  WaypointsAreaConverter::parse(built.image, true)[0]["Timestamp"].string_value());
    }
}

TEST(WaypointsAreaConverter, Getters) {
    LogCapture log;
    unsigned int offset = 9;
    unsigned long size = 9;
    WaypointsAreaConverter::getHeaderPosition(offset, size);
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(6u, size);

    const Built built = build(list({waypoint("a"), waypoint("b")}), 200, true);
    // The size is that of one record, not of the table: with two waypoints it is still 54, the
    // record length of version 822.
    WaypointsAreaConverter::getWaypointPosition(built.image, offset, size);
    EXPECT_EQ(32u, offset);
    EXPECT_EQ(54u, size);
    EXPECT_EQ(2, WaypointsAreaConverter::getWaypointCount(built.image));
    EXPECT_EQ(0u, log.total());

    // On failure both outputs are set to 0, so the values from the call above do not linger.
    WaypointsAreaConverter::getWaypointPosition(Bytes(6, 0xFF), offset, size);
    EXPECT_EQ(0u, offset);
    EXPECT_EQ(0u, size);
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "WaypointsAreaConverter::getWaypointPosition: invalid binary"));
    EXPECT_EQ(0, WaypointsAreaConverter::getWaypointCount(Bytes(4, 0)));
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "WaypointsAreaConverter::getWaypointCount: invalid binary"));

    // The two errors above must be cleared first: an unknown version gives a count of 0 without a
    // message, unlike an image that is too short.
    log.clear();
    Bytes otherVersion = built.image;
    otherVersion[0] = 0x35;
    EXPECT_EQ(0, WaypointsAreaConverter::getWaypointCount(otherVersion));
    EXPECT_EQ(0u, log.total());
}

TEST(WaypointsAreaConverter, NamedRoutePointsBecomeWaypoints) {
    // In Ridge, the points with both a type and a string name are kept and renumbered from 0, so
    // Hut and Lake get indexes 0 and 1. The point named 7 is dropped. In Loop, "x" has a null type
    // and does not count, which leaves no such point; the route then gives its two ends as A with
    // type 23 and B with type 24. Dot has one point, which serves as both ends, and Empty gives
    // nothing.
    const ltjson::Json routes = json(R"([
        {"Name": "Ridge", "LastModifiedDate": 1700000000, "RoutePoints": [
            {"Latitude": 60.5, "Longitude": 25.25, "Altitude": 70000},
            {"Latitude": 60.6, "Longitude": 25.35, "Type": 3, "Name": "Hut"},
            {"Latitude": 60.7, "Longitude": 25.45, "Type": 5, "Name": 7},
            {"Latitude": -60.8, "Longitude": -25.55, "Type": 9, "Name": "Lake"}]},
        {"Name": "Loop", "RoutePoints": [
            {"Latitude": 1, "Longitude": 2, "Altitude": 120, "Type": null, "Name": "x"},
            {"Latitude": 3, "Longitude": 4}]},
        {"Name": "Dot", "RoutePoints": [{"Latitude": 5, "Longitude": 6}]},
        {"Name": "Empty", "RoutePoints": []}])");
    EXPECT_TRUE(sameJson(WaypointsAreaConverter::convertRoutePoints(routes), json(R"([
        {"Latitude": 606000000, "Longitude": 253500000, "Altitude": null, "Name": "Hut",
         "Type": 3, "Routename": "Ridge", "Timestamp": "2023-11-14T22:13:20", "Routeindex": 0},
        {"Latitude": -608000000, "Longitude": -255500000, "Altitude": null, "Name": "Lake",
         "Type": 9, "Routename": "Ridge", "Timestamp": "2023-11-14T22:13:20", "Routeindex": 1},
        {"Latitude": 10000000, "Longitude": 20000000, "Altitude": 120, "Name": "A",
         "Type": 23, "Routename": "Loop", "Timestamp": "1970-01-01T00:00:00", "Routeindex": 0},
        {"Latitude": 30000000, "Longitude": 40000000, "Altitude": null, "Name": "B",
         "Type": 24, "Routename": "Loop", "Timestamp": "1970-01-01T00:00:00", "Routeindex": 1},
        {"Latitude": 50000000, "Longitude": 60000000, "Altitude": null, "Name": "A",
         "Type": 23, "Routename": "Dot", "Timestamp": "1970-01-01T00:00:00", "Routeindex": 0},
        {"Latitude": 50000000, "Longitude": 60000000, "Altitude": null, "Name": "B",
         "Type": 24, "Routename": "Dot", "Timestamp": "1970-01-01T00:00:00", "Routeindex": 1}
        ])")));
    // Input that is not an array gives an empty list, whereas bad coordinates give null.
    EXPECT_TRUE(sameJson(WaypointsAreaConverter::convertRoutePoints(json("{}")), json("[]")));
}

TEST(WaypointsAreaConverter, RoutePointWithoutAltitudeStaysWithout) {
    // convertRoutePoints writes a null altitude, and createBinary must treat it as missing: 30000
    // has to come out, not 0, which would pass for a real height. The single point serves as both
    // ends, hence two waypoints.
    const ltjson::Json waypoints = WaypointsAreaConverter::convertRoutePoints(
        json(R"([{"Name": "R", "RoutePoints": [{"Latitude": 1, "Longitude": 2}]}])"));
    const Built built = build(waypoints, 200, true, false);
    ASSERT_TRUE(built.ok);
    const ltjson::Json parsed = WaypointsAreaConverter::parse(built.image, false);
    ASSERT_EQ(2u, parsed.array_items().size());
    EXPECT_EQ(30000, parsed[0]["Altitude"].int_value());
    EXPECT_EQ(30000, parsed[1]["Altitude"].int_value());
}

TEST(WaypointsAreaConverter, TimeStampsUseTheWholeModificationTime) {
    // 2147483648 is one more than signed 32 bits hold and 4294967296 one more than unsigned 32
    // bits, so a narrowed value would show as a wrong date. 253402300799 is the last second of the
    // year 9999. One second more, or a negative value, falls back to 1980-01-01, while 0 is a
    // valid time in 1970.
    const struct {
        std::string seconds, text;
    } cases[] = {{"0", "1970-01-01T00:00:00"},
                 {"2147483648", "2038-01-19T03:14:08"},
                 {"4294967296", "2106-02-07T06:28:16"},
                 {"253402300799", "9999-12-31T23:59:59"},
                 {"253402300800", "1980-01-01T00:00:00"},
                 {"-1", "1980-01-01T00:00:00"}};
    for (const auto& c : cases) {
        const ltjson::Json waypoints = WaypointsAreaConverter::convertRoutePoints(
            json(R"([{"Name": "R", "LastModifiedDate": )" + c.seconds +
                 R"(, "RoutePoints": [{"Latitude": 1, "Longitude": 2}]}])"));
        EXPECT_EQ(c.text, waypoints[0]["Timestamp"].string_value()) << c.seconds;
    }
}

TEST(WaypointsAreaConverter, RoutePointsOffTheGlobeWriteNothing) {
    LogCapture log;
    // JSON text cannot spell NaN or infinity, so the route objects below are built in code and not
    // parsed from a string.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double latitude, longitude;
    } cases[] = {{nan, 0}, {0, inf}, {90.0000001, 0}, {0, -180.0000001}, {1e300, 0}};
    for (const auto& c : cases) {
        log.clear();
        ltjson::Json::object bad{{"Latitude", c.latitude}, {"Longitude", c.longitude}};
        // The limits themselves are valid: this point sits at exactly 90 and -180, while two of
        // the bad ones exceed a limit by 1e-7 degree, the step in which positions are stored.
        ltjson::Json::object good{{"Latitude", 90.0}, {"Longitude", -180.0}};
        ltjson::Json::object route{{"Name", "R"}, {"RoutePoints", ltjson::Json::array{good, bad}}};
        const ltjson::Json routes(ltjson::Json::array{ltjson::Json(route)});
        // One bad point voids the result for the whole input, including the good point before it.
        // Null lets a caller tell this failure from an empty array, which means there was nothing
        // to convert.
        EXPECT_EQ(ltjson::Json::NUL, WaypointsAreaConverter::convertRoutePoints(routes).type());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "WaypointsAreaConverter::convertRoutePoints: invalid coordinates"));
    }
}
