/*
 * Checks the conversion between JSON route lists and the binary routes area in both directions.
 * The parsing tests lay an image out byte by byte with Area, damage it where a failure is wanted,
 * and compare what parse returns and logs. The building tests go through build() and read single
 * fields back from the image. Both sides share the offsets of itemAt, pointAt and extraAt, so a
 * change of layout has to be made there and in the literal offsets inside the tests. Larger tests
 * compare the waypoint guess with a plain walk and bound the work count that parse reports.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/AreaCrc.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CreateBinaryContract.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/device/nspdevice/Navigation.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using testsupport::LogCapture;
using Vellum::BinaryBlockInfo;
using Vellum::RoutesAreaConverter;
using Bytes = std::vector<unsigned char>;

const char* const kParseInvalid = "RoutesAreaConverter::parse: invalid binary";
const char* const kInvalidInput = "RoutesAreaConverter::createBinary: invalid input";
constexpr unsigned long kFullArea = 130000;

// Reads a little-endian number of up to eight bytes: 0C 34 00 01 gives 0x0100340C. The cast comes
// before the shift because an unsigned char would otherwise be promoted to int, too narrow for
// shifts of 32 and more. There is no bounds check, so the field must lie inside the image.
uint64_t get(const Bytes& bytes, size_t at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

// Takes the four bytes as two's complement, so FF FF FF FF reads as -1, the same pattern as an
// erased word.
int32_t getI32(const Bytes& bytes, size_t at) { return static_cast<int32_t>(get(bytes, at, 4)); }

// Writes the lowest `width` bytes, least significant first, and drops the rest of the value. It
// overwrites in place and never grows the buffer.
void put(Bytes& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Items follow the 32-byte header. Fifty of them end at 32 + 52 * 50 = 2632, where the points
// start, so an area with more routes has its items running into the usual point table.
size_t itemAt(size_t route) { return 32 + 52 * route; }
// Room for 10,000 points before the extra store: 2632 + 12 * 10000 = 122632.
size_t pointAt(size_t point) { return 2632 + 12 * point; }
// Fifty records of 20 bytes end at 123632, where the waypoint index table starts.
size_t extraAt(size_t route) { return 122632 + 20 * route; }

// A routes area laid out by hand, erased where nothing is put.
struct Area {
    // Public so that a test can damage single bytes or cut the image after the layout is done.
    Bytes bytes;

    // The default size reaches 368 bytes into the index table, enough for 92 entries. Tests
    // without an extra store pass a smaller size, those with thousands of routes or points a
    // larger one.
    explicit Area(uint32_t routes, bool extra, size_t size = 124000) : bytes(size, 0xFF) {
        // Only the header is zeroed. Items, points and extra records keep 0xFF until their method
        // is called, so one that is counted but never put reads as erased.
        std::fill(bytes.begin(), bytes.begin() + 32, 0);
        put(bytes, 0, 0x0100340C, 4);
        put(bytes, 4, routes, 4);
        // Byte 14 tells whether the image has an extra store; with 0 the parser numbers the routes
        // itself and has to guess which points the waypoints name.
        bytes[14] = extra ? 1 : 0;
    }
    // `first` is an index into the point table shared by all routes, not a byte offset, and the
    // origin is in units of 1e-7 degree. The name has 16 bytes before `first` at offset 16, so
    // keep it to 15 to leave a terminating zero.
    void route(size_t i, const std::string& name, uint32_t first, uint16_t count,
               int32_t originLatitude = 0, int32_t originLongitude = 0) {
        // Clears the whole item first: the name is copied without a terminator and relies on these
        // zeros, and so do the distance, ascent and descent, which would otherwise hold 0xFFFF
        // patterns.
        std::fill(bytes.begin() + itemAt(i), bytes.begin() + itemAt(i) + 52, 0);
        std::copy(name.begin(), name.end(), bytes.begin() + itemAt(i));
        put(bytes, itemAt(i) + 16, first, 4);
        put(bytes, itemAt(i) + 20, count, 2);
        put(bytes, itemAt(i) + 26, static_cast<uint32_t>(originLatitude), 4);
        put(bytes, itemAt(i) + 30, static_cast<uint32_t>(originLongitude), 4);
    }
    // x is metres east and y metres north of the route's origin. An x of -1 is stored as FF FF FF
    // FF and cannot be told from an erased point. An altitude of 30000 is what createBinary writes
    // for a route without altitudes, and `relative` is a fraction scaled to 65535.
    void point(size_t index, int32_t x, int32_t y, int16_t altitude = 30000,
               uint16_t relative = 0) {
        put(bytes, pointAt(index), static_cast<uint32_t>(x), 4);
        put(bytes, pointAt(index) + 4, static_cast<uint32_t>(y), 4);
        put(bytes, pointAt(index) + 8, static_cast<uint16_t>(altitude), 2);
        put(bytes, pointAt(index) + 10, relative, 2);
    }
    // `start` is the route's first entry in the index table and `waypoints` the number of entries
    // it owns from there. The fill leaves the modification date at offset 4 and the activity at
    // offset 12 as zero.
    void extra(size_t i, uint32_t id, uint16_t waypoints = 0, uint16_t start = 0) {
        std::fill(bytes.begin() + extraAt(i), bytes.begin() + extraAt(i) + 20, 0);
        put(bytes, extraAt(i), id, 4);
        put(bytes, extraAt(i) + 13, waypoints, 2);
        put(bytes, extraAt(i) + 15, start, 2);
    }
    // The position counts within the route's own points, so 0 is the first point of whichever
    // route owns the entry.
    void index(size_t entry, uint32_t position) { put(bytes, 123632 + 4 * entry, position, 4); }
};

// Result of one createBinary call. The image and blocks mean something only when `ok` is true, so
// tests assert it before reading them.
struct Built {
    bool ok;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
};

Built build(const ltjson::Json& routes, bool typeMapping = true,
            unsigned long areaSize = kFullArea) {
    Built built{false, {}, {}};
    built.ok =
        RoutesAreaConverter::createBinary(routes, areaSize, built.image, built.blocks, typeMapping);
    return built;
}

// Reads up to the first zero byte, which has to come within the item; a name filling all 16 bytes
// would run on into the field after it.
std::string name(const Bytes& image, size_t route) {
    return std::string(reinterpret_cast<const char*>(&image[itemAt(route)]));
}

// A route of `count` points along the equator from longitude `from`, one 1e-3 degree apart.
std::string route(const std::string& routeName, size_t count, double from = 10.0) {
    std::string points;
    for (size_t i = 0; i < count; ++i)
        points += (i ? ", " : "") + std::string(R"({"Latitude": 0, "Longitude": )") +
                  std::to_string(from + 0.001 * i) + "}";
    return R"({"Name": ")" + routeName + R"(", "RoutePoints": [)" + points + "]}";
}

// Takes objects already written as JSON text, so a test can mix results of route() with
// hand-written ones; an empty vector gives an empty array.
ltjson::Json list(const std::vector<std::string>& objects) {
    std::string out = "[";
    for (size_t i = 0; i < objects.size(); ++i) out += (i ? ", " : "") + objects[i];
    return json(out + "]");
}

}  // namespace

// --- layout and parsing ---

TEST(RoutesAreaConverter, Positions) {
    using Getter = void (*)(unsigned int&, unsigned long&);
    const struct {
        Getter getter;
        unsigned int offset;
        unsigned long size;
    } cases[] = {{RoutesAreaConverter::getHeaderPosition, 0, 32},
                 {RoutesAreaConverter::getRouteItemPosition, 32, 52},
                 {RoutesAreaConverter::getRoutePointsPosition, 2632, 12},
                 {RoutesAreaConverter::getExtraStorePosition, 122632, 20},
                 {RoutesAreaConverter::getWaypointIndexTablePosition, 123632, 4}};
    for (const auto& c : cases) {
        // Starts at 1 because the header's expected offset is 0: a getter that left the output
        // alone would pass if it started at 0.
        unsigned int offset = 1;
        unsigned long size = 1;
        c.getter(offset, size);
        EXPECT_EQ(c.offset, offset);
        EXPECT_EQ(c.size, size);
    }
}

TEST(RoutesAreaConverter, InvalidAndOtherHeaders) {
    LogCapture log;
    Bytes erased(64, 0xFF);
    // A complete image whose version alone differs, 0x0100340D for 0x0100340C, so that nothing
    // else can be the reason for the empty results.
    Bytes other = Area(1, true).bytes;
    put(other, 0, 0x0100340D, 4);
    // One byte less than a header, and a header that is fully erased. Both are damage rather than
    // another version, so every query logs an error.
    for (const Bytes& image : {Bytes(31, 0), erased}) {
        log.clear();
        EXPECT_TRUE(RoutesAreaConverter::parse(image, json("[]")).array_items().empty());
        EXPECT_FALSE(RoutesAreaConverter::hasExtraStore(image));
        EXPECT_EQ(0u, RoutesAreaConverter::getRouteCount(image));
        EXPECT_EQ(0u, RoutesAreaConverter::getRoutePointCount(image));
        EXPECT_EQ(0u, RoutesAreaConverter::getWaypointCount(image));
        // A count of exactly one also catches a query that calls another one internally and logs
        // the same failure twice.
        for (const char* message :
             {kParseInvalid, "RoutesAreaConverter::hasExtraStore: invalid binary",
              "RoutesAreaConverter::getRouteCount: invalid binary",
              "RoutesAreaConverter::getRoutePointCount: invalid binary",
              "RoutesAreaConverter::getWaypointCount: invalid binary"})
            EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, message)) << message;
    }

    // Another version is no damage to the simple queries, which answer 0 or false in silence;
    // parse alone reports it, and with a different message from the one for an invalid binary.
    log.clear();
    EXPECT_FALSE(RoutesAreaConverter::hasExtraStore(other));
    EXPECT_EQ(0u, RoutesAreaConverter::getRouteCount(other));
    EXPECT_EQ(0u, RoutesAreaConverter::getRoutePointCount(other));
    EXPECT_EQ(0u, RoutesAreaConverter::getWaypointCount(other));
    EXPECT_EQ(0u, log.total());
    EXPECT_TRUE(RoutesAreaConverter::parse(other, json("[]")).array_items().empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "RoutesAreaConverter::parse: unsupported binary version"));

    log.clear();
    // A valid area with no routes gives the same empty array as a failure. The empty log is what
    // tells the two apart.
    EXPECT_TRUE(sameJson(RoutesAreaConverter::parse(Area(0, true).bytes, json("[]")), json("[]")));
    EXPECT_EQ(0u, log.total());
}

TEST(RoutesAreaConverter, DamagedRegionsFailTheWholeParse) {
    LogCapture log;
    // Two good routes of one point each, with extra store.
    const auto good = [] {
        Area area(2, true);
        area.route(0, "One", 0, 1);
        area.route(1, "Two", 1, 1);
        area.point(0, 0, 0);
        area.point(1, 10, 10);
        area.extra(0, 7);
        area.extra(1, 8);
        return area;
    };
    // Proves that the undamaged image parses, so each failure below comes from its one change.
    ASSERT_EQ(2u, RoutesAreaConverter::parse(good().bytes, json("[]")).array_items().size());

    Area erasedExtra = good();
    put(erasedExtra.bytes, extraAt(1), 0xFFFFFFFF, 4);
    Area shortExtra = good();
    // One byte short of the second 20-byte extra record.
    shortExtra.bytes.resize(extraAt(1) + 19);
    Area thirdItemErased = good();
    // Raises the route count to 3 while the third item stays erased. Its extra record is filled in
    // so that the item is what fails.
    put(thirdItemErased.bytes, 4, 3, 4);
    thirdItemErased.extra(2, 9);
    Area shortItem = good();
    // The extra store has to be switched off here, or its absence from the shortened image would
    // fail the parse before the item does. The cut then leaves 51 of the second item's 52 bytes.
    shortItem.bytes[14] = 0;
    shortItem.bytes.resize(itemAt(1) + 51);
    Area erasedPoint = good();
    // Erases the x word alone; y keeps its 10, so one erased word is enough to refuse the point.
    put(erasedPoint.bytes, pointAt(1), 0xFFFFFFFF, 4);
    // Near the pole the east offset divides by a cosine of almost 0.
    Area offTheGlobe = good();
    offTheGlobe.route(1, "Two", 1, 1, 900000000, 0);
    Area northOverflow = good();
    // A metre is about 90 units of 1e-7 degree, so the largest 32-bit count of metres is far
    // beyond a 32-bit latitude.
    northOverflow.point(1, 0, 2147483647);

    // The first route is good in each of these images, yet it must not be returned on its own: a
    // partial list would look like a complete one.
    for (const Area* area : {&erasedExtra, &shortExtra, &thirdItemErased, &shortItem, &erasedPoint,
                             &offTheGlobe, &northOverflow}) {
        log.clear();
        const ltjson::Json parsed = RoutesAreaConverter::parse(area->bytes, json("[]"));
        EXPECT_EQ(ltjson::Json::ARRAY, parsed.type());
        EXPECT_TRUE(parsed.array_items().empty()) << parsed.dump();
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kParseInvalid));
    }

    log.clear();
    // The waypoint count reads the extra records too, so one erased record makes it 0 with an
    // error instead of a partial sum.
    EXPECT_EQ(0u, RoutesAreaConverter::getWaypointCount(erasedExtra.bytes));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "RoutesAreaConverter::getWaypointCount: invalid binary"));
}

TEST(RoutesAreaConverter, WithoutExtraStoreRoutesCountFromOne) {
    // 3000 bytes end long before the extra store, which shows that nothing reads there while the
    // flag is 0.
    Area area(3, false, 3000);
    area.route(0, "A", 0, 1, 600000000, 250000000);
    // A route without points. It shares its first index with the next route, which is harmless
    // since it reads none, and its JSON has no "RoutePoints" key at all instead of an empty array.
    area.route(1, "B", 1, 0);
    area.route(2, "C", 1, 1);
    // 65535 is the top of the scale and reads back as a relative distance of 1.0, while the
    // altitude of 30000 is passed through unchanged.
    area.point(0, 0, 0, 30000, 65535);
    area.point(1, 0, 0, -5, 0);
    // Distance at offset 22, and below it ascent at 48 and descent at 50, are set directly because
    // route() leaves them zero.
    put(area.bytes, itemAt(0) + 22, 1234, 4);
    put(area.bytes, itemAt(0) + 48, 56, 2);
    put(area.bytes, itemAt(0) + 50, 78, 2);
    EXPECT_FALSE(RoutesAreaConverter::hasExtraStore(area.bytes));
    EXPECT_EQ(3u, RoutesAreaConverter::getRouteCount(area.bytes));
    EXPECT_EQ(0u, RoutesAreaConverter::getWaypointCount(area.bytes));
    EXPECT_TRUE(sameJson(RoutesAreaConverter::parse(area.bytes, json("[]")), json(R"([
        {"Id": 1, "Name": "A", "Distance": 1234, "RoutePointCount": 1, "LastModifiedDate": null,
         "ActivityId": null, "Ascent": 56, "Descent": 78, "RoutePoints": [
            {"Latitude": 60.0, "Longitude": 25.0, "Altitude": 30000, "RelativeDistance": 1.0,
             "Name": null, "Type": null}]},
        {"Id": 2, "Name": "B", "Distance": 0, "RoutePointCount": 0, "LastModifiedDate": null,
         "ActivityId": null, "Ascent": 0, "Descent": 0},
        {"Id": 3, "Name": "C", "Distance": 0, "RoutePointCount": 1, "LastModifiedDate": null,
         "ActivityId": null, "Ascent": 0, "Descent": 0, "RoutePoints": [
            {"Latitude": 0.0, "Longitude": 0.0, "Altitude": -5, "RelativeDistance": 0.0,
             "Name": null, "Type": null}]}])")));
}

TEST(RoutesAreaConverter, ExtraStoreNamesPointsByPosition) {
    LogCapture log;
    Area area(2, true);
    area.route(0, "Ridge", 0, 3);
    area.route(1, "Loop", 3, 2);
    for (size_t i = 0; i < 5; ++i) area.point(i, 0, static_cast<int32_t>(100 * i));
    // Ridge owns entries 0 and 1, and Loop three entries from 2 on, so the five entries below
    // split into {2, 0} and {0, 1, 1}.
    area.extra(0, 11, 2, 0);
    area.extra(1, 12, 3, 2);
    // The modification date is eight bytes wide, and the activity follows it as a single byte.
    put(area.bytes, extraAt(0) + 4, 1700000000, 8);
    area.bytes[extraAt(0) + 12] = 3;
    // Ridge's first waypoint, Top, takes position 2 and its second, Foot, position 0. Entries
    // follow the order of the waypoints and need not rise, unlike the positions found by guessing.
    area.index(0, 2);
    area.index(1, 0);
    area.index(2, 0);
    area.index(3, 1);
    area.index(4, 1);
    // The sum of the extra records' counts, 2 + 3; the waypoint list is not involved.
    EXPECT_EQ(5u, RoutesAreaConverter::getWaypointCount(area.bytes));
    // Two waypoints for "Loop", whose extra store counts three.
    const ltjson::Json waypoints = json(R"([
        {"Routename": "Ridge", "Name": "Top", "Type": 5},
        {"Routename": "Loop", "Name": "L1", "Type": 1},
        {"Routename": "Ridge", "Name": "Foot", "Type": -2},
        {"Routename": "Loop", "Name": "L2", "Type": 2}])");
    const ltjson::Json parsed = RoutesAreaConverter::parse(area.bytes, waypoints);
    ASSERT_EQ(2u, parsed.array_items().size());
    EXPECT_EQ(11u, parsed[0]["Id"].uint_value());
    EXPECT_EQ(1700000000u, parsed[0]["LastModifiedDate"].uint_value());
    EXPECT_EQ(3, parsed[0]["ActivityId"].int_value());
    const ltjson::Json& ridge = parsed[0]["RoutePoints"];
    EXPECT_EQ("Foot", ridge[0]["Name"].string_value());
    EXPECT_EQ(-2, ridge[0]["Type"].int_value());
    EXPECT_EQ(ltjson::Json::NUL, ridge[1]["Name"].type());
    EXPECT_EQ("Top", ridge[2]["Name"].string_value());
    // Three entries against two waypoints leave no reliable pairing, so Loop gets no names at all,
    // while Ridge, whose counts agree, keeps its own.
    for (const auto& point : parsed[1]["RoutePoints"].array_items()) {
        EXPECT_EQ(ltjson::Json::NUL, point["Name"].type());
        EXPECT_EQ(ltjson::Json::NUL, point["Type"].type());
    }
    EXPECT_TRUE(log.has(
        LOG_LEVEL_ERROR,
        "getRoutepointToWaypointMapping: Number of waypoints do not match in the route (Loop)"));

    // An index table cut off by the image's end.
    log.clear();
    // Leaves entry 0 whole and three bytes of entry 1. A damaged index table costs the names only:
    // both routes still come back, unlike with a damaged item, point or extra record.
    Bytes cut(area.bytes.begin(), area.bytes.begin() + 123632 + 7);
    const ltjson::Json again = RoutesAreaConverter::parse(cut, waypoints);
    ASSERT_EQ(2u, again.array_items().size());
    EXPECT_EQ(ltjson::Json::NUL, again[0]["RoutePoints"][0]["Name"].type());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "getRoutepointToWaypointMapping: invalid binary"));
}

TEST(RoutesAreaConverter, GuessNamesTheNearestPointsInOrder) {
    LogCapture log;
    // Points 100 m apart to the north: at 0, 8999, 17999 and 26998 units of 1e-7 degree.
    Area area(1, false, 3000);
    // The item holds ä as the single byte E4 while the waypoints below spell it in UTF-8. The
    // waypoints are still found, so the two spellings have to match as the same route.
    area.route(0, "Tr\xE4sk", 0, 4);
    for (size_t i = 0; i < 4; ++i) area.point(i, 0, static_cast<int32_t>(100 * i));
    // Parses the same area with waypoints given as name and latitude. The latitude is written as
    // an integer with an e-7 exponent, so 13499 arrives as 0.0013499 without the rounding to six
    // decimals that std::to_string would do.
    const auto parseWith = [&](const std::vector<std::pair<std::string, int>>& marks) {
        std::string text = "[";
        for (size_t i = 0; i < marks.size(); ++i)
            text += std::string(i ? ", " : "") + R"({"Routename": "Träsk", "Name": ")" +
                    marks[i].first + R"(", "Type": 4, "Latitude": )" +
                    std::to_string(marks[i].second) + R"(e-7, "Longitude": 0})";
        return RoutesAreaConverter::parse(area.bytes, json(text + "]"));
    };

    // 13499 is 4500 units from both 8999 and 17999, and the earlier point wins. 26000 is 998 units
    // from the last point and 8001 from the one before, so End goes to position 3.
    const ltjson::Json tie = parseWith({{"Tie", 13499}, {"End", 26000}});
    ASSERT_EQ(1u, tie.array_items().size());
    // The name itself is read as UTF-8, up to its first ill-formed byte.
    EXPECT_EQ("Tr", tie[0]["Name"].string_value());
    EXPECT_EQ("Tie", tie[0]["RoutePoints"][1]["Name"].string_value());
    EXPECT_EQ("End", tie[0]["RoutePoints"][3]["Name"].string_value());
    EXPECT_EQ(ltjson::Json::NUL, tie[0]["RoutePoints"][2]["Name"].type());

    // Both waypoints are nearest to point 0, and positions must strictly rise. The second one
    // therefore fails, and the names of the whole route are dropped, First included.
    const ltjson::Json twice = parseWith({{"First", 0}, {"Again", 0}});
    for (const auto& point : twice[0]["RoutePoints"].array_items())
        EXPECT_EQ(ltjson::Json::NUL, point["Name"].type());
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO,
                        "guessRoutepointToWaypointMapping: failed to combine waypoint to the "
                        "route points (route Träsk, wp Again, 0 <= 0)"));

    log.clear();
    area.point(2, 0, 0);
    // Erases point 2 although Far lies exactly on point 3: an erased point fails the whole parse,
    // even when it is not the one a waypoint would name.
    put(area.bytes, pointAt(2), 0xFFFFFFFF, 4);
    EXPECT_TRUE(parseWith({{"Far", 26998}}).array_items().empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "guessRoutepointToWaypointMapping: invalid binary"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kParseInvalid));
}

namespace {

// The guess as a walk of every point for every waypoint: the position each waypoint names.
std::map<uint32_t, std::string> walkedGuess(const std::vector<Vellum::gpsLocation>& points,
                                            const std::vector<std::pair<std::string, Vellum::gpsLocation>>&
                                                waypoints) {
    std::map<uint32_t, std::string> mapping;
    // Signed and starting at -1, so that the first waypoint may take position 0.
    int64_t previous = -1;
    for (const auto& [wpName, target] : waypoints) {
        uint32_t best = 0;
        // Distances are compared as unsigned 32-bit numbers. The converter has to compare them the
        // same way, or the two would disagree on differences that wrap.
        uint32_t bestDistance = static_cast<uint32_t>(Vellum::locDiff(target, points[0]));
        for (uint32_t i = 1; i < points.size(); ++i) {
            const uint32_t distance = static_cast<uint32_t>(Vellum::locDiff(target, points[i]));
            // Strictly less, so among equally near points the first one stays.
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
            // No unsigned distance is below 0, so stopping here changes no result.
            if (bestDistance == 0) break;
        }
        if (static_cast<int64_t>(best) <= previous) return {};
        mapping[best] = wpName;
        previous = best;
    }
    return mapping;
}

// Writes the coordinates as whole units with an e-7 exponent, which keeps all seven decimals;
// -170000000 becomes -170000000e-7, or -17 degrees.
std::string waypointText(const std::string& routeName, const std::string& wpName,
                         const Vellum::gpsLocation& at) {
    return R"({"Routename": ")" + routeName + R"(", "Name": ")" + wpName +
           R"(", "Type": 1, "Latitude": )" + std::to_string(at.latitude) +
           R"(e-7, "Longitude": )" + std::to_string(at.longitude) + "e-7}";
}

}  // namespace

TEST(RoutesAreaConverter, GuessFindsWhatAWalkOfEveryPointFinds) {
    // Small routes at origin 0/0, where a metre is about 90 units: points close together and
    // across the wrap of the 32-bit differences, waypoints on points, between them, half the
    // circle away on both axes (at distance 0 too) and far off.
    std::mt19937 random(20240611);
    const auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    // At about 90 units a metre this is some 2.142e9 units, just under the limit of 2147483647. It
    // leaves room for the few metres and the 200 units added below.
    const int32_t kFar = 23800000;  // metres: close to the 32-bit end in units
    // Counts trials with a non-empty expectation. Without it the test could pass on refused routes
    // alone, where both sides have no names.
    int guessed = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        SCOPED_TRACE(trial);
        const int count = pick(1, 10);
        Area area(1, false, 3000);
        area.route(0, "R", 0, static_cast<uint16_t>(count));
        std::vector<Vellum::gpsLocation> points;
        for (int j = 0; j < count; ++j) {
            // A quarter of the points lie near the far east or west end and the others within 3 m
            // of the origin, so equal distances, repeated points and wrapped differences all come
            // up often.
            int32_t x = pick(0, 3) == 0 ? (pick(0, 1) ? kFar : -kFar) + pick(-2, 2) : pick(-3, 3);
            const int32_t y = pick(0, 4) == 0 ? (pick(0, 1) ? kFar : -kFar) + pick(-2, 2)
                                              : pick(-3, 3);
            if (x == -1) x = 0;  // the erased word
            area.point(static_cast<size_t>(j), x, y);
            // Uses the conversion and origin that the area stands for, so the reference walk sees
            // the points in the units the waypoints are given in.
            points.push_back(Vellum::metricXYToDegrees10E7th({x, y}, {0, 0}));
        }
        std::vector<std::pair<std::string, Vellum::gpsLocation>> marks;
        const int wanted = pick(1, 5);
        for (int k = 0; k < wanted; ++k) {
            Vellum::gpsLocation at = points[static_cast<size_t>(pick(0, count - 1))];
            switch (pick(0, 4)) {
                case 0:
                    break;
                case 1:
                    // Flipping the top bit moves a coordinate by half of the 32-bit range, 0 to
                    // -2147483648 for instance. The xor is done unsigned because adding that much
                    // to a signed value could overflow.
                    at.latitude = static_cast<int32_t>(static_cast<uint32_t>(at.latitude) ^ 0x80000000u);
                    at.longitude =
                        static_cast<int32_t>(static_cast<uint32_t>(at.longitude) ^ 0x80000000u);
                    break;
                case 2:
                    // Up to about 2 m off, close enough to the spacing of the points that a
                    // neighbour may become the nearest.
                    at.latitude += pick(-200, 200);
                    at.longitude += pick(-200, 200);
                    break;
                // Takes both 3 and 4, so two waypoints in five lie anywhere.
                default:
                    at.latitude = pick(-2000000000, 2000000000);
                    at.longitude = pick(-2000000000, 2000000000);
                    break;
            }
            marks.emplace_back("W" + std::to_string(k), at);
        }
        std::string text = "[";
        for (size_t k = 0; k < marks.size(); ++k)
            text += (k ? ", " : "") + waypointText("R", marks[k].first, marks[k].second);
        const ltjson::Json routes = RoutesAreaConverter::parse(area.bytes, json(text + "]"));
        ASSERT_EQ(1u, routes.array_items().size());
        // An empty map stands for a refused route, and the loop below then requires every point to
        // be unnamed.
        const std::map<uint32_t, std::string> expected = walkedGuess(points, marks);
        if (!expected.empty()) ++guessed;
        const auto& out = routes[0]["RoutePoints"].array_items();
        ASSERT_EQ(static_cast<size_t>(count), out.size());
        for (uint32_t j = 0; j < out.size(); ++j) {
            const auto named = expected.find(j);
            if (named == expected.end())
                EXPECT_EQ(ltjson::Json::NUL, out[j]["Name"].type()) << j;
            else
                EXPECT_EQ(named->second, out[j]["Name"].string_value()) << j;
        }
    }
    // Most trials place their waypoints; the rest are refused for their order.
    EXPECT_GT(guessed, 300);
}

TEST(RoutesAreaConverter, ParseWorkGrowsWithTheAreaNotWithItsProducts) {
    const Vellum::gpsLocation origin{600000000, 240000000};
    {
        // 10,000 routes of two points, each with two of 20,000 waypoints.
        constexpr size_t kRoutes = 10000;
        // The items end at 32 + 52 * 10000 = 520032, well past the usual start of the points, and
        // the last point ends at 842632, inside the 900,000 bytes.
        Area area(kRoutes, false, 900000);
        std::string text = "[";
        for (size_t r = 0; r < kRoutes; ++r) {
            const std::string routeName = "R" + std::to_string(r);
            // Point 50000 starts at byte 602632, behind the last item, so the two tables do not
            // overwrite each other.
            const uint32_t first = 50000 + 2 * static_cast<uint32_t>(r);
            area.route(r, routeName, first, 2, origin.latitude, origin.longitude);
            for (uint32_t j = 0; j < 2; ++j) {
                area.point(first + j, static_cast<int32_t>(10 * j), 0);
                text += (r || j ? ", " : "") +
                        waypointText(routeName, routeName + "." + std::to_string(j),
                                     Vellum::metricXYToDegrees10E7th(
                                         {static_cast<int32_t>(10 * j), 0}, origin));
            }
        }
        // Receives the parser's own count of steps, which gives the same answer on a slow machine,
        // unlike a measured time.
        std::uint64_t work = 0;
        const ltjson::Json routes = RoutesAreaConverter::parse(area.bytes, json(text + "]"), &work);
        ASSERT_EQ(kRoutes, routes.array_items().size());
        EXPECT_EQ("R9999.1", routes[9999]["RoutePoints"][1]["Name"].string_value());
        EXPECT_EQ("R0.0", routes[0]["RoutePoints"][0]["Name"].string_value());
        // A walk of the waypoints per route would be 200,000,000 steps.
        EXPECT_LT(work, 100u * (kRoutes * 2 + 2 * kRoutes));
    }
    {
        // One route of 65,535 points, 360 units apart, and 20,000 waypoints on every third
        // point, half of them 20 units off it.
        constexpr uint32_t kPoints = 65535;
        constexpr uint32_t kMarks = 20000;
        Area area(1, false, 800000);
        area.route(0, "Long", 0, static_cast<uint16_t>(kPoints), origin.latitude,
                   origin.longitude);
        // At latitude 60 a metre is about 180 units of longitude, which makes the 2 m step the 360
        // units named above.
        for (uint32_t j = 0; j < kPoints; ++j) area.point(j, static_cast<int32_t>(2 * j), 0);
        std::string text = "[";
        for (uint32_t k = 0; k < kMarks; ++k) {
            // Waypoint k sits on point 3k + 1: W7 on point 22, and the last one, W19999, on point
            // 59998, still inside the route.
            Vellum::gpsLocation at =
                Vellum::metricXYToDegrees10E7th({static_cast<int32_t>(2 * (3 * k + 1)), 0}, origin);
            // Odd waypoints miss their point by 20 units, so half of the searches have no exact
            // hit to stop at, yet the next point is far enough away not to win.
            if (k % 2) at.latitude += 20;
            text += (k ? ", " : "") + waypointText("Long", "W" + std::to_string(k), at);
        }
        std::uint64_t work = 0;
        const ltjson::Json routes = RoutesAreaConverter::parse(area.bytes, json(text + "]"), &work);
        ASSERT_EQ(1u, routes.array_items().size());
        const auto& points = routes[0]["RoutePoints"].array_items();
        ASSERT_EQ(kPoints, points.size());
        EXPECT_EQ("W0", points[1]["Name"].string_value());
        EXPECT_EQ("W19999", points[3 * 19999 + 1]["Name"].string_value());
        EXPECT_EQ("W7", points[22]["Name"].string_value());
        EXPECT_EQ(ltjson::Json::NUL, points[2]["Name"].type());
        // A walk of the points per waypoint would be 1,310,700,000 steps.
        EXPECT_LT(work, 100u * (kPoints + kMarks));
    }
}

// Routes of one name from another writer each take every waypoint of that name: a route with
// fewer points than those waypoints cannot place them in order and is refused before it looks
// at them, so n routes of two points and 2n waypoints, and 10n and 20n, cost about ten times
// as much, where each route's walk of the waypoints would cost a hundred times.
TEST(RoutesAreaConverter, RoutesOfOneNameDoNotEachWalkItsWaypoints) {
    const Vellum::gpsLocation origin{600000000, 240000000};
    std::uint64_t work[2] = {};
    const size_t sizes[2] = {1000, 10000};
    for (int i = 0; i < 2; ++i) {
        const size_t routes = sizes[i];
        // Both runs use the same area size and first point, so the number of routes and waypoints
        // is all that changes between them.
        Area area(static_cast<uint32_t>(routes), false, 900000);
        std::string text = "[";
        for (size_t r = 0; r < routes; ++r) {
            const uint32_t first = 50000 + 2 * static_cast<uint32_t>(r);
            area.route(r, "Same", first, 2, origin.latitude, origin.longitude);
            for (uint32_t j = 0; j < 2; ++j) {
                area.point(first + j, static_cast<int32_t>(10 * j), 0);
                text += (r || j ? ", " : "") +
                        waypointText("Same", "S" + std::to_string(2 * r + j),
                                     Vellum::metricXYToDegrees10E7th(
                                         {static_cast<int32_t>(10 * j), 0}, origin));
            }
        }
        LogCapture log;
        const ltjson::Json parsed =
            RoutesAreaConverter::parse(area.bytes, json(text + "]"), &work[i]);
        ASSERT_EQ(routes, parsed.array_items().size());
        // Two points cannot take 2n waypoints at strictly rising positions, so the names stay
        // empty while the routes themselves are all returned.
        EXPECT_EQ(ltjson::Json::NUL, parsed[0]["RoutePoints"][0]["Name"].type());
    }
    // Ten times the input may cost ten times the steps and a little more; a product of routes and
    // waypoints would give about a hundred.
    EXPECT_LT(work[1], 11 * work[0]);
}

// Routes that share their points read them once each: together they may hold as many points
// as the point table has room for, and an area whose routes hold more is refused whole, so
// that 10,000 routes over one run of 65,535 points do not make 655 million.
TEST(RoutesAreaConverter, RoutesHoldNoMorePointsThanTheArea) {
    struct Case {
        const char* what;
        uint32_t routes;
        uint16_t points;
        size_t area;  // at least to the end of the run of points
        size_t parsed;
    };
    const std::vector<Case> cases = {
        {"two routes over the same ten points", 2, 10, 124000, 2},
        {"two routes over a run that fills the table", 2, 10000, 0, 0},
        {"many routes over a long run", 10000, 65535, 0, 0},
    };
    for (const Case& c : cases) {
        // Rounds up so that 12 * first is at least the end of the items. Ten thousand routes end
        // at byte 520032 and give 43336, so writing the points never touches an item.
        const uint32_t first = (52 * c.routes + 32 + 11) / 12;
        // With an area of 0 the image ends exactly at the last point. Two routes of 10,000 points
        // then have first = 12 and room for 10,012 points, fewer than the 20,000 they hold
        // together. In 124000 bytes the twenty points of the first case fit easily.
        Area area(c.routes, false, std::max<size_t>(c.area, 2632 + 12 * size_t{first + c.points}));
        for (uint32_t r = 0; r < c.routes; ++r)
            area.route(r, "R" + std::to_string(r), first, c.points, 600000000, 240000000);
        for (uint32_t j = 0; j < c.points; ++j) area.point(first + j, static_cast<int32_t>(j), 0);
        LogCapture log;
        std::uint64_t work = 0;
        const ltjson::Json parsed = RoutesAreaConverter::parse(area.bytes, json("[]"), &work);
        EXPECT_EQ(c.parsed, parsed.array_items().size()) << c.what;
        // The error has to appear when the area is refused and must be absent when it is accepted.
        EXPECT_EQ(c.parsed == 0, LogCapture::has(LOG_LEVEL_ERROR, kParseInvalid)) << c.what;
        // The bound grows with the routes alone, so the area of 655 million points has to be
        // refused without going through them.
        EXPECT_LT(work, 2u * c.routes + 16) << c.what;
    }
}

// --- building ---

TEST(RoutesAreaConverter, EmptyListIsAHeaderOnly) {
    const Built built = build(json("[]"));
    ASSERT_TRUE(built.ok);
    // Only the version is non-zero: with no routes the checksum and the extra store flag stay 0 as
    // well.
    Bytes header(32, 0);
    put(header, 0, 0x0100340C, 4);
    EXPECT_EQ(header, Bytes(built.image.begin(), built.image.begin() + 32));
    // The image always has the full size asked for, with everything unwritten left erased, whereas
    // the block list names just the 32 bytes that carry data.
    EXPECT_EQ(Bytes(kFullArea - 32, 0xFF), Bytes(built.image.begin() + 32, built.image.end()));
    ASSERT_EQ(1u, built.blocks.size());
    EXPECT_EQ(0u, built.blocks[0].offset);
    EXPECT_EQ(32u, built.blocks[0].size);
}

TEST(RoutesAreaConverter, RefusedInputLeavesTheOutputs) {
    LogCapture log;
    std::string fifty, fiftyOne;
    // Splits 51 routes: `fifty` gets the first 50 and `fiftyOne` only the last. Each ends in a
    // comma, which is why the uses below cut one character off.
    for (int i = 0; i < 51; ++i) (i < 50 ? fifty : fiftyOne) += route("R", 1) + ",";
    // 1000 points and a string in front of them. The limit of 1000 counts the entries of the
    // array, so the string counts too, although no record would be written for it.
    const std::string thousandMixed = [] {
        std::string points = R"("not a point")";
        for (int i = 1; i < 1001; ++i) points += R"(, {"Latitude": 1, "Longitude": 1})";
        return R"({"Name": "Wide", "RoutePoints": [)" + points + "]}";
    }();
    // Each route is at its limit of 1000 points, so only the total of 11,000 is too high.
    std::vector<std::string> eleven(11, route("K", 1000));

    // The two odd sizes are one byte short: 2632 + 23 for two 12-byte points, and 123635 for a
    // single 4-byte index entry at 123632. The latitude of 90.5 and the longitude of -181 lie just
    // outside their ranges.
    const struct {
        ltjson::Json routes;
        unsigned long areaSize;
        const char* message;
    } cases[] = {
        {json("[]"), 0, kInvalidInput},
        {json("{}"), kFullArea, kInvalidInput},
        {json("[" + fifty + fiftyOne.substr(0, fiftyOne.size() - 1) + "]"), kFullArea,
         "RoutesAreaConverter::createBinary: too many routes (51)"},
        {list({thousandMixed}), kFullArea,
         "RoutesAreaConverter::createBinary: too many points (1001) in route Wide"},
        {list(eleven), kFullArea,
         "RoutesAreaConverter::createBinary: too many route points (11000) to save to device"},
        {list({route("R", 2)}), 2632 + 23, kInvalidInput},
        {list({R"({"Name": "W", "RoutePoints": [{"Latitude": 0, "Longitude": 0, "Type": 1,
                   "Name": "x"}]})"}),
         123635, kInvalidInput},
        {list({R"({"Name": "P", "RoutePoints": [{"Latitude": 90.5, "Longitude": 0}]})"}), kFullArea,
         kInvalidInput},
        {list({R"({"Name": "P", "RoutePoints": [{"Latitude": 0, "Longitude": -181}]})"}), kFullArea,
         kInvalidInput},
    };
    for (const auto& c : cases) {
        log.clear();
        // Recognisable contents, so that clearing or partly filling an output before the refusal
        // would show.
        Bytes image = {1, 2, 3};
        std::vector<BinaryBlockInfo> blocks{{7, 7}};
        EXPECT_FALSE(RoutesAreaConverter::createBinary(c.routes, c.areaSize, image, blocks, true))
            << c.message;
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.message)) << c.message;
        EXPECT_EQ((Bytes{1, 2, 3}), image);
        ASSERT_EQ(1u, blocks.size());
        EXPECT_EQ(7u, blocks[0].offset);
    }

    // The limits themselves are accepted: 50 routes, 1000 points in one route, 10,000 points in
    // all, and an area ending exactly after the one extra record when there are no waypoints to
    // index.
    EXPECT_TRUE(build(json("[" + fifty.substr(0, fifty.size() - 1) + "]")).ok);
    EXPECT_TRUE(build(list({route("Thousand", 1000)})).ok);
    EXPECT_TRUE(build(list(std::vector<std::string>(10, route("K", 1000)))).ok);
    EXPECT_TRUE(build(list({route("R", 2)}), true, 122632 + 20).ok);

    // Built from objects because JSON text has no NaN. A NaN compares false with everything, so a
    // range check that only asks for too small or too large would let it through.
    const ltjson::Json nanPoint(ltjson::Json::array{ltjson::Json(ltjson::Json::object{
        {"Name", "N"},
        {"RoutePoints",
         ltjson::Json::array{ltjson::Json(ltjson::Json::object{
             {"Latitude", std::numeric_limits<double>::quiet_NaN()}, {"Longitude", 0.0}})}}})});
    EXPECT_FALSE(build(nanPoint).ok);
}

TEST(RoutesAreaConverter, NamesSortDescendingAndCut) {
    // Descending byte order puts lower case before upper case and a longer name before its own
    // beginning: alpha, ab, a, then Zulu. Names are cut to 15 bytes, and since the ü would take
    // bytes 15 and 16, it is dropped whole instead of being split.
    const Built built = build(
        list({route("Zulu", 1), route("alpha", 1), route("Bravo", 1), route("a", 1), route("ab", 1),
              route("ABCDEFGHIJKLMNOPQRST", 1), route("ABCDEFGHIJKLMNü", 1)}));
    ASSERT_TRUE(built.ok);
    std::vector<std::string> names;
    for (size_t i = 0; i < 7; ++i) names.push_back(name(built.image, i));
    EXPECT_EQ((std::vector<std::string>{"alpha", "ab", "a", "Zulu", "Bravo", "ABCDEFGHIJKLMNO",
                                        "ABCDEFGHIJKLMN"}),
              names);
    // Each route keeps its own points and extra store through the sort.
    EXPECT_EQ(1u, get(built.image, itemAt(0) + 16, 4));
    // Points stay in the order of the input while the items are sorted. Zulu came first and keeps
    // point 0; alpha came second and starts at point 1.
    EXPECT_EQ(0u, get(built.image, itemAt(3) + 16, 4));
    // The longest name still leaves the last of its 16 bytes as the terminator.
    EXPECT_EQ(0, built.image[itemAt(5) + 15]);
}

TEST(RoutesAreaConverter, RoutesAcrossTheDateLineAreShifted) {
    const Built built =
        build(list({R"({"Name": "Fiji", "RoutePoints": [{"Latitude": -17, "Longitude": 179.5},
                                              {"Latitude": -17, "Longitude": -179.5}]})",
                    R"({"Name": "Equator", "RoutePoints": [{"Latitude": 0, "Longitude": -100},
                                                 {"Latitude": 0, "Longitude": 100}]})",
                    R"({"Name": "Alps", "RoutePoints": [{"Latitude": 46, "Longitude": 7},
                                              {"Latitude": 47, "Longitude": 9}]})"}));
    ASSERT_TRUE(built.ok);
    // Sorted: Fiji, Equator, Alps.
    EXPECT_EQ(1, built.image[itemAt(0) + 47]);
    // The origin is the middle of the route's extent. In the shifted frame Fiji runs from -0.5 to
    // 0.5, so its longitude is 0 and the two points lie equally far to either side.
    EXPECT_EQ(-170000000, getI32(built.image, itemAt(0) + 26));
    EXPECT_EQ(0, getI32(built.image, itemAt(0) + 30));
    const int32_t west = getI32(built.image, pointAt(0));
    EXPECT_LT(west, 0);  // 179.5 is -0.5 in the shifted frame
    EXPECT_EQ(-west, getI32(built.image, pointAt(1)));
    // Offset 34 holds the eastern reach from the origin, here equal to the x of the eastern point.
    EXPECT_EQ(-west, getI32(built.image, itemAt(0) + 34));

    // From -100 to 100 is 200 degrees, while the shifted values 80 and -80 are only 160 apart. The
    // origin would be 0 in either frame, so the flag is what shows the shift.
    EXPECT_EQ(1, built.image[itemAt(1) + 47]);
    EXPECT_EQ(0, getI32(built.image, itemAt(1) + 30));
    EXPECT_EQ(0, built.image[itemAt(2) + 47]);
    // Not shifted: the middle of 7 and 9 degrees is 8, and that of 46 and 47 is 46.5.
    EXPECT_EQ(80000000, getI32(built.image, itemAt(2) + 30));
    EXPECT_EQ(465000000, getI32(built.image, itemAt(2) + 26));
}

TEST(RoutesAreaConverter, PointValues) {
    const ltjson::Json routes = json(R"([{"Name": "R", "RoutePointCount": 99, "RoutePoints": [
        {"Latitude": 0, "Longitude": 0, "RelativeDistance": 0.5},
        {"Latitude": 0, "Longitude": 0, "Altitude": 100, "RelativeDistance": 1.5},
        "skipped",
        {"Latitude": 0, "Longitude": 0, "RelativeDistance": -0.25},
        {"Latitude": 0, "Longitude": 0, "Altitude": 200, "RelativeDistance": 1.0},
        {"Latitude": 0, "Longitude": 0}]},
        {"Name": "Q", "RoutePoints": [{"Latitude": 0, "Longitude": 0}]}])");
    const Built built = build(routes);
    ASSERT_TRUE(built.ok);
    // The count of point records, not the given "RoutePointCount".
    EXPECT_EQ(5u, get(built.image, itemAt(0) + 20, 2));
    // The header's total at offset 8 also leaves the skipped string out: five points of R and one
    // of Q.
    EXPECT_EQ(6u, get(built.image, 8, 4));
    // A missing altitude repeats the last one given. Points before the first given altitude take
    // that one, hence 100 at the start of R, and Q, which has none at all, gets 30000.
    const int altitudes[] = {100, 100, 100, 200, 200, 30000};
    // The fraction is limited to 0..1 and scaled by 65535 with the rest cut off: 0.5 gives 32767,
    // 1.5 gives 65535, -0.25 gives 0, and a missing value gives 0.
    const unsigned relatives[] = {32767, 65535, 0, 65535, 0, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(altitudes[i], static_cast<int16_t>(get(built.image, pointAt(i) + 8, 2))) << i;
        EXPECT_EQ(relatives[i], get(built.image, pointAt(i) + 10, 2)) << i;
    }
    EXPECT_EQ(5u, get(built.image, itemAt(1) + 16, 4));  // Q follows R's five points
}

TEST(RoutesAreaConverter, WaypointEntriesAndStarts) {
    // All the points have a "Type" but only some a "Name", which shows that it is the name that
    // makes a point a waypoint.
    const auto routeWith = [](const std::string& routeName, const std::vector<bool>& named) {
        std::string points;
        for (size_t i = 0; i < named.size(); ++i)
            points += std::string(i ? ", " : "") + R"({"Latitude": 1, "Longitude": 1)" +
                      (named[i] ? R"(, "Type": 3, "Name": "w")" : R"(, "Type": 3)") + "}";
        return R"({"Name": ")" + routeName + R"(", "Id": 4, "RoutePoints": [)" + points + "]}";
    };
    const Built built =
        build(list({routeWith("C", {false, true, false, true}), routeWith("B", {false, false}),
                    routeWith("A", {true, false, true, true})}));
    ASSERT_TRUE(built.ok);
    // A starts at entry 2, behind C's two entries. B has no waypoints and its start is 0, not the
    // running total of 2.
    const struct { unsigned count, start; } extras[] = {{2, 0}, {0, 0}, {3, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(extras[i].count, get(built.image, extraAt(i) + 13, 2)) << i;
        EXPECT_EQ(extras[i].start, get(built.image, extraAt(i) + 15, 2)) << i;
        EXPECT_EQ(4u, get(built.image, extraAt(i), 4));
    }
    // Positions within each route: C names its points 1 and 3, and A its points 0, 2 and 3.
    const unsigned entries[] = {1, 3, 0, 2, 3};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(entries[i], get(built.image, 123632 + 4 * i, 4));
    // The byte after the fifth entry is still erased, so the table ends where the block list says
    // it does.
    EXPECT_EQ(0xFFu, built.image[123632 + 20]);
    EXPECT_EQ(5u, RoutesAreaConverter::getWaypointCount(built.image));
    ASSERT_EQ(5u, built.blocks.size());
    EXPECT_EQ(123632u, built.blocks[4].offset);
    EXPECT_EQ(20u, built.blocks[4].size);
}

TEST(RoutesAreaConverter, TypeBytesOfTheEnds) {
    const ltjson::Json routes = json(R"([{"Name": "R", "RoutePoints": [
        {"Latitude": 0, "Longitude": 0, "Type": 16}, {"Latitude": 0, "Longitude": 0}]},
        {"Name": "E", "RoutePoints": []}])");
    const Built plain = build(routes, false);
    const Built mapped = build(routes, true);
    ASSERT_TRUE(plain.ok && mapped.ok);
    // Offsets 42 and 44 hold the types of the first and last point as two bytes each. A missing
    // type is written as 255 without the mapping and as 65535 with it; the given 16 stays 16 or
    // becomes 12.
    EXPECT_EQ((Bytes{16, 0, 0xFF, 0}),
              Bytes(plain.image.begin() + itemAt(0) + 42, plain.image.begin() + itemAt(0) + 46));
    EXPECT_EQ((Bytes{12, 0, 255, 255}),
              Bytes(mapped.image.begin() + itemAt(0) + 42, mapped.image.begin() + itemAt(0) + 46));
    EXPECT_EQ((Bytes{0, 0, 0, 0}),
              Bytes(mapped.image.begin() + itemAt(1) + 42, mapped.image.begin() + itemAt(1) + 46));
}

// The 16-bit checksum at offset 12 runs over the used items and goes straight on over the used
// points. The erased gap from byte 136 to 2632 is left out, and so are the header and the extra
// store.
TEST(RoutesAreaConverter, OneChecksumOverBothTables) {
    const Built built = build(list({route("B", 3), route("A", 2)}));
    ASSERT_TRUE(built.ok);
    Vellum::AreaCrc crc;
    crc.process(built.image.data() + 32, 2 * 52);
    crc.process(built.image.data() + 2632, 5 * 12);
    EXPECT_EQ(crc.checksum(), get(built.image, 12, 2));
    // Two routes without any waypoints still get an extra store, so the flag does not depend on
    // names.
    EXPECT_EQ(1, built.image[14]);

    // Two extra records end at 122632 + 2 * 20 = 122672, so 122671 is one byte too small and 31
    // does not even hold a header. That leaves two of the four sizes that fit.
    const size_t fits = binaryareatest::checkCreateBinaryContract(
        [](unsigned long size, Bytes& image, std::vector<BinaryBlockInfo>& blocks) {
            return RoutesAreaConverter::createBinary(list({route("B", 3), route("A", 2)}), size,
                                                     image, blocks, true);
        },
        {31, 122671, 122672, kFullArea});
    EXPECT_EQ(2u, fits);
}

// A point one metre west of the origin would be written as the erased word -1, and the area
// would read back empty: the origin moves instead, and every point reads back within a metre.
TEST(RoutesAreaConverter, NoPointIsWrittenAsErased) {
    auto points = [](int count, double step) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? ", " : "") + std::string(R"({"Latitude": 0, "Longitude": )") +
                   std::to_string(step * i) + "}";
        return R"({"Name": "R", "RoutePoints": [)" + out + "]}";
    };
    // Two points 2 m apart; 400 points 0.1 m apart, some of which land on any offset.
    for (const auto& [count, step] : {std::pair{2, 0.000018}, std::pair{400, 0.000001}}) {
        SCOPED_TRACE(count);
        const ltjson::Json routes = list({points(count, step)});
        const Built built = build(routes);
        ASSERT_TRUE(built.ok);
        // Looks at the x word, since that is the one the parser takes as a sign of an erased
        // point.
        for (int i = 0; i < count; ++i)
            EXPECT_NE(0xFFFFFFFFu, get(built.image, pointAt(i), 4)) << i;
        const ltjson::Json parsed = RoutesAreaConverter::parse(built.image, json("[]"));
        ASSERT_EQ(1u, parsed.array_items().size());
        const auto& back = parsed[0]["RoutePoints"].array_items();
        ASSERT_EQ(static_cast<size_t>(count), back.size());
        // 0.00001 degree is about 1.1 m, which leaves room for coordinates stored in whole metres
        // and for the moved origin.
        for (int i = 0; i < count; ++i)
            EXPECT_NEAR(step * i, back[i]["Longitude"].number_value(), 0.00001) << i;
    }
}
