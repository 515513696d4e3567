// The waypoints area image of the settings-tree save, byte for byte, and the record order.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/moa/MoaDevice.h"
#include "legacy/moa/MoaWaypoint.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using Bytes = std::vector<unsigned char>;
using testsupport::LogCapture;

namespace {

// An empty string means the field is left out of the tree, which is how a test asks for the
// converter's default. Latitude and longitude are radians and are written even when 0.
struct Wp {
    std::string name;
    float latitude = 0;
    float longitude = 0;
    std::string timestamp;
    std::string type;
    std::string routeName;
    std::string routeIndex;
    std::string altitude;
};

ptree waypointTree(const std::vector<Wp>& points) {
    ptree tree;
    for (const Wp& p : points) {
        ptree node;
        if (!p.name.empty()) node.put("name", p.name);
        node.put("latitude", p.latitude);
        node.put("longitude", p.longitude);
        if (!p.timestamp.empty()) node.put("timestamp", p.timestamp);
        if (!p.type.empty()) node.put("type", p.type);
        if (!p.routeName.empty()) node.put("routename", p.routeName);
        if (!p.routeIndex.empty()) node.put("routeindex", p.routeIndex);
        if (!p.altitude.empty()) node.put("altitude", p.altitude);
        // add_child keeps every point as its own sibling under the same key, where put_child would
        // replace the one before.
        tree.add_child("waypoint", node);
    }
    return tree;
}

// Low byte first, so 822 (0x0336) is stored as 36 03. The buffer must already reach past at + 1.
void put16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<unsigned char>(v);
    out[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Radians to degrees times 1e7, worked out in double because a float has too few digits for it.
// The cast cuts towards zero: 0.5 becomes 286478897.
std::int32_t deg10E7(float radians) {
    return static_cast<std::int32_t>(static_cast<double>(radians) * 1e7 * 180.0 / M_PI);
}

// CRC-16 with polynomial 0x1021 from 0xFFFF, bit by bit.
std::uint16_t crc(const unsigned char* data, std::size_t n) {
    std::uint16_t value = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        // The byte enters at the top, since the bits leave from the highest end. With no bytes the
        // start value 0xFFFF comes back, the CRC expected for an empty list.
        value ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000) ? static_cast<std::uint16_t>((value << 1) ^ 0x1021)
                                     : static_cast<std::uint16_t>(value << 1);
    }
    return value;
}

// The date, type, type index and altitude are entered by hand beside the text they must come from,
// so record54 only places bytes and does not repeat the conversion under test.
struct Record {
    Wp point;
    std::uint16_t year, month, day, hour, minute, second;
    unsigned char type, typeIndex;
    std::int16_t altitude;
};

// A 54-byte record as the watch reads it.
Bytes record54(const Record& r) {
    // The zero fill supplies the NULs after both names and the last byte, 53, which nothing below
    // writes.
    Bytes out(54, 0);
    put32(out, 0, static_cast<std::uint32_t>(deg10E7(r.point.latitude)));
    put32(out, 4, static_cast<std::uint32_t>(deg10E7(r.point.longitude)));
    // A negative altitude goes as two's complement: -20 is stored as EC FF.
    put16(out, 8, static_cast<std::uint16_t>(r.altitude));
    std::memcpy(&out[10], r.point.name.data(), std::min<std::size_t>(15, r.point.name.size()));
    // Copied at full length, so a route name must stay within 15 bytes to keep its NUL before the
    // year at 42.
    std::memcpy(&out[26], r.point.routeName.data(), r.point.routeName.size());
    put16(out, 42, r.year);
    out[44] = static_cast<unsigned char>(r.month);
    out[45] = static_cast<unsigned char>(r.day);
    out[46] = static_cast<unsigned char>(r.hour);
    out[47] = static_cast<unsigned char>(r.minute);
    out[48] = static_cast<unsigned char>(r.second);
    // std::stoi throws on an empty string, so a missing index is turned into 0 first.
    out[49] =
        r.point.routeIndex.empty() ? 0 : static_cast<unsigned char>(std::stoi(r.point.routeIndex));
    out[50] = r.type;
    out[51] = 0;
    out[52] = r.typeIndex;
    return out;
}

// Runs the conversion and copies the image out before the scoped array frees it. A refused tree
// gives an empty vector, so callers check the size before they index into the result.
Bytes build(const ptree& tree, const std::string& model, bool expectOk = true) {
    boost::scoped_array<unsigned char> image;
    unsigned long length = 0;
    const bool ok = MoaDevice::waypointsTreeToBinArray(tree, image, length, model, "2.0.0");
    EXPECT_EQ(expectOk, ok);
    if (!ok) return {};
    EXPECT_EQ(16384u, length);
    return Bytes(image.get(), image.get() + length);
}

}  // namespace

// Altitude records: sorted by route, route index, name from Z to A; a child without fields
// makes no record and is not counted; names keep 15 bytes and a NUL; no altitude is 30000;
// no timestamp is 1980-01-01; the type index comes from the name's last digits.
TEST(MoaWaypointImage, AltitudeRecordsByteForByte) {
    const Wp zulu{"Zulu 12", 0.5f, -0.25f, "2015-06-01T12:34:56", "7", "", "", ""};
    const Wp longName{"A name longer than fifteen", -1.0f, 2.0f, "", "", "", "", "-20"};
    const Wp mike{"Mike", 0.1f, 0.2f, "2016-02-03T04:05:06", "3", "R", "1", "120"};
    const Wp alpha{"Alpha", 0.3f, 0.4f, "2016-02-03T04:05:07", "300", "R", "2", ""};
    // The points go in out of order, so the expected image also proves the sort.
    ptree tree = waypointTree({alpha, zulu, mike, longName});
    tree.add_child("waypoint", ptree());

    const Bytes image = build(tree, "Egret");
    ASSERT_EQ(16384u, image.size());
    Bytes records;
    // Zulu and the long name have no route and come first, Z before A; then route R by index, 1
    // before 2. Both the missing type and "300", too big for a byte, are expected as 255.
    for (const Record& r : {Record{zulu, 2015, 6, 1, 12, 34, 56, 7, 12, 30000},
                            Record{longName, 1980, 1, 1, 0, 0, 0, 255, 0, -20},
                            Record{mike, 2016, 2, 3, 4, 5, 6, 3, 0, 120},
                            Record{alpha, 2016, 2, 3, 4, 5, 7, 255, 0, 30000}}) {
        const Bytes one = record54(r);
        records.insert(records.end(), one.begin(), one.end());
    }
    // Whatever no record or header field covers stays 0xFF: bytes 6 to 31 and everything from 32 +
    // 4 * 54 = 248 on.
    Bytes expected(16384, 0xFF);
    put16(expected, 0, 822);
    put16(expected, 2, 4);
    // The CRC covers the 216 record bytes only, not the header or the fill.
    put16(expected, 4, crc(records.data(), records.size()));
    std::copy(records.begin(), records.end(), expected.begin() + 32);
    EXPECT_EQ(expected, image);
}

// Without altitude: version 820, 52-byte records; no waypoints give count 0 and CRC 0xFFFF.
TEST(MoaWaypointImage, PlainRecordsAndEmptyList) {
    const Bytes empty = build(ptree(), "Moa");
    ASSERT_EQ(16384u, empty.size());
    // 34 03 is 0x0334, version 820, low byte first.
    EXPECT_EQ((Bytes{0x34, 0x03, 0, 0, 0xFF, 0xFF}), Bytes(empty.begin(), empty.begin() + 6));
    EXPECT_EQ(Bytes(16384 - 6, 0xFF), Bytes(empty.begin() + 6, empty.end()));

    const Bytes one =
        build(waypointTree({{"Hut", 0, 0, "2015-06-01T12:34:56", "", "", "", ""}}), "Moa");
    ASSERT_EQ(16384u, one.size());
    EXPECT_EQ(820, one[0] | one[1] << 8);
    EXPECT_EQ(1, one[2] | one[3] << 8);
    EXPECT_EQ(crc(&one[32], 52), one[4] | one[5] << 8);
    // Without the two altitude bytes the name sits at 8 in the record, 32 + 8 = 40 in the image,
    // and the year moves from 42 to 40, which is image byte 72.
    EXPECT_EQ(Bytes({'H', 'u', 't', 0}), Bytes(one.begin() + 40, one.begin() + 44));
    EXPECT_EQ(2015, one[72] | one[73] << 8);
    EXPECT_EQ(0xFF, one[32 + 52]);
}

// The image holds 314 plain or 302 altitude records; one more is refused with an ERROR line.
TEST(MoaWaypointImage, MostRecordsTheImageHolds) {
    const auto many = [](std::size_t n) {
        std::vector<Wp> points(n, Wp{"P", 0, 0, "", "", "", "", ""});
        return waypointTree(points);
    };
    // (16384 - 32) / 52 leaves room for 314 whole records, and / 54 for 302. 314 is also above
    // 255, so the count needs both of its bytes.
    const Bytes full = build(many(314), "Moa");
    ASSERT_EQ(16384u, full.size());
    EXPECT_EQ(314, full[2] | full[3] << 8);
    EXPECT_EQ(302, build(many(302), "Egret")[2] | build(many(302), "Egret")[3] << 8);

    LogCapture log;
    build(many(315), "Moa", false);
    build(many(303), "Egret", false);
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "MoaDevice::waypointsTreeToBinArray: too many waypoints (315)"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "MoaDevice::waypointsTreeToBinArray: too many waypoints (303)"));
}

// The order ignores seconds and compares names from Z to A after route and index.
TEST(MoaWaypointImage, RecordOrder) {
    const auto record = [](const char* route, int index, const char* name, int minute, int second) {
        Waypoint w;
        std::strncpy(reinterpret_cast<char*>(w.routeName.data()), route, 15);
        w.routeIndex = static_cast<std::uint8_t>(index);
        std::strncpy(reinterpret_cast<char*>(w.name.data()), name, 15);
        w.year = 2015;
        w.minute = static_cast<std::uint8_t>(minute);
        w.second = static_cast<std::uint8_t>(second);
        return w;
    };
    // Neither sorts before the other although they are 58 seconds apart, so the order treats them
    // as equal.
    const Waypoint early = record("", 0, "A", 5, 59);
    const Waypoint late = record("", 0, "A", 5, 1);
    EXPECT_FALSE(early < late);
    EXPECT_FALSE(late < early);
    EXPECT_TRUE(record("", 0, "A", 5, 0) < record("", 0, "A", 6, 0));
    // The name decides before the time: Z at minute 9 still precedes A at minute 0.
    EXPECT_TRUE(record("", 0, "Z", 9, 0) < record("", 0, "A", 0, 0));
    // The route decides before the index, so index 9 without a route precedes index 0 on R.
    EXPECT_TRUE(record("", 9, "A", 0, 0) < record("R", 0, "Z", 0, 0));
    EXPECT_TRUE(record("R", 1, "A", 0, 0) < record("R", 2, "Z", 0, 0));
    // The higher altitude is on the first pair, so a comparison led by altitude would fail here.
    EXPECT_TRUE(
        compareWaypointAltitudePairs({record("", 0, "Z", 0, 0), 1}, {record("", 0, "A", 0, 0), 0}));
}
