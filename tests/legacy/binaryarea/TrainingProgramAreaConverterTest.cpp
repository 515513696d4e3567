/*
 * Pins the byte layout and the refusals of the training program area: lists go through
 * createBinary, the bytes are checked at fixed offsets, and parse reads them back. handImage and
 * rawItem lay out bytes by hand, so the reader is also tested apart from the writer. A 12-byte
 * header holds the start date, four zone limits and a 16-bit count; 40-byte items follow, with
 * their day as a one-byte offset from that date. The time of day is therefore lost: 10:00 reads
 * back as 00:00.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/DateTime.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CreateBinaryContract.h"
#include "legacy/binaryarea/TrainingProgramAreaConverter.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using Vellum::BinaryBlockInfo;
using Vellum::TrainingProgramAreaConverter;
using Bytes = std::vector<unsigned char>;

// Each limit is one above the default that the converter falls back on (60, 70, 80, 90), so a
// header that held the defaults by mistake would fail the comparisons.
const Bytes kZones = {61, 71, 81, 91};
const char* const kInvalidInput = "TrainingProgramAreaConverter::createBinary: invalid input";
const char* const kInvalidBinary = "TrainingProgramAreaConverter::parse: invalid binary";

// Seconds since 1970-01-01 00:00:00 (no time zone) of "YYYY-MM-DDTHH:MM:SS".
uint64_t at(const std::string& text) {
    return static_cast<uint64_t>((Util::StringToTime(text) - Util::epoch).total_seconds());
}

// `more` is spliced in as raw JSON members without a leading comma; when it is empty no comma is
// added either, so the text stays valid.
std::string item(uint64_t startTime, const std::string& more = "") {
    return R"({"startTime": )" + std::to_string(startTime) + (more.empty() ? "" : ", " + more) +
           "}";
}

// Keeps the given order, which matters because items are stored in list order. An empty vector
// gives [].
ltjson::Json items(const std::vector<std::string>& objects) {
    std::string text = "[";
    for (size_t i = 0; i < objects.size(); ++i) text += (i ? ", " : "") + objects[i];
    return json(text + "]");
}

// from + length must stay within `bytes`: the iterators are not checked, so slice an image only
// when it is known to be long enough.
Bytes slice(const Bytes& bytes, size_t from, size_t length) {
    return Bytes(bytes.begin() + from, bytes.begin() + from + length);
}

struct Built {
    bool ok;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
};

// Both outputs start empty here, so a refusal that leaves them alone looks the same as one that
// clears them. Telling these apart takes a direct call with filled outputs, as in
// RefusedInputLeavesOutputs.
Built build(const ltjson::Json& list, unsigned long areaSize, const Bytes& zones = kZones) {
    Built built;
    built.ok = TrainingProgramAreaConverter::createBinary(zones, list, areaSize, built.image,
                                                          built.blocks);
    return built;
}

struct Parsed {
    bool ok;
    Bytes zones;
    ltjson::Json json;
};

Parsed parse(const Bytes& image) {
    // The marker object shows whether a failed parse left its output alone or stored null or an
    // empty list. The zones start empty because parse appends to them.
    Parsed parsed{false, {}, json(R"({"kept": true})")};
    parsed.ok = TrainingProgramAreaConverter::parse(image, parsed.zones, parsed.json);
    return parsed;
}

// A header laid out by hand: start date, zone limits, count, then `tail`.
Bytes handImage(uint16_t year, uint8_t month, uint8_t day, uint16_t count, const Bytes& tail = {},
                const Bytes& zones = kZones) {
    // The year goes low byte first: 2021 is 0x07E5 and is laid out as E5 07.
    Bytes image = {static_cast<unsigned char>(year & 0xFF), static_cast<unsigned char>(year >> 8),
                   month, day};
    image.insert(image.end(), zones.begin(), zones.end());
    // The count is low byte first too. Two 0xFF bytes follow it, as createBinary writes them, and
    // with four zone limits they bring the header to 12 bytes.
    image.insert(image.end(), {static_cast<unsigned char>(count & 0xFF),
                               static_cast<unsigned char>(count >> 8), 0xFF, 0xFF});
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

// One stored item on `day` after the start, the rest of its bytes zero.
Bytes rawItem(uint8_t day) {
    // Byte 0 is the day offset, so rawItem(4) under a start of 2021-03-01 falls on 2021-03-05. The
    // zero at byte 16 makes the activity name empty.
    Bytes raw(40, 0x00);
    raw[0] = day;
    return raw;
}

TEST(TrainingProgramAreaConverterTest, ItemsAreStoredByDayFromTheProgramStart) {
    // The header date is the earliest day in the list, not the day of the first item. The items
    // fall on 3 March and 1 March, so the date is 1 March and the offsets are 2 and 0.
    const Built built =
        build(items({item(at("2021-03-03T08:00:00")), item(at("2021-03-01T10:00:00"))}), 100);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(slice(built.image, 0, 4), (Bytes{0xE5, 0x07, 3, 1}));  // 2021-03-01
    EXPECT_EQ(built.image[8], 2);
    // Array order is kept: the later item comes first.
    EXPECT_EQ(built.image[12], 2);
    EXPECT_EQ(built.image[52], 0);
    // Two items end at 12 + 2 * 40 = 92. The 8 bytes up to the area size of 100 are 0xFF filler,
    // and the block stops before them.
    EXPECT_EQ(slice(built.image, 92, 8), Bytes(8, 0xFF));
    ASSERT_EQ(built.blocks.size(), 1u);
    EXPECT_EQ(built.blocks[0].offset, 0u);
    EXPECT_EQ(built.blocks[0].size, 92u);

    const Parsed parsed = parse(built.image);
    ASSERT_TRUE(parsed.ok);
    ASSERT_EQ(parsed.json.array_items().size(), 2u);
    EXPECT_EQ(parsed.json[0]["startTime"].uint_value(), at("2021-03-03T00:00:00"));
    EXPECT_EQ(parsed.json[1]["startTime"].uint_value(), at("2021-03-01T00:00:00"));
}

TEST(TrainingProgramAreaConverterTest, ItemRecordAndParseBack) {
    // Numbers are stored low byte first: 260 is 04 01, and 305419896 is 0x12345678, stored as 78
    // 56 34 12. The duration is kept in whole minutes, so 5399 seconds become 89 (0x59) and read
    // back as 5340. The moveType of 9 is not stored and comes back as 0.
    const Built built = build(items({item(at("2021-03-01T10:00:00"),
                                          R"("completed": 1, "activityId": 260,
                                             "moveId": 305419896, "distance": 5000,
                                             "duration": 5399, "intensity": 3,
                                             "activityName": "Tempo", "moveType": 9)")}),
                              100);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(slice(built.image, 10, 2), (Bytes{0xFF, 0xFF}));
    const Bytes record = slice(built.image, 12, 40);
    Bytes expected = {0, 1,    0x04, 0x01, 0x78, 0x56, 0x34, 0x12, 0x88, 0x13, 0,
                      0, 0x59, 0x00, 3,    0xFF, 'T',  'e',  'm',  'p',  'o'};  // 89 minutes
    // The name field runs from byte 16 to byte 39; the resize supplies the zeros that must follow
    // "Tempo".
    expected.resize(40, 0x00);
    EXPECT_EQ(record, expected);

    const Parsed parsed = parse(built.image);
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(sameJson(parsed.json,
                         json(R"([{"startTime": )" + std::to_string(at("2021-03-01T00:00:00")) +
                              R"(, "completed": 1, "activityId": 260,
                                              "moveId": 305419896, "distance": 5000,
                                              "duration": 5340, "intensity": 3,
                                              "activityName": "Tempo", "moveType": 0}])")));
}

TEST(TrainingProgramAreaConverterTest, ActivityNames) {
    struct Case {
        const char* what;
        std::string members;
        std::string stored;
    };
    // The name field has 24 bytes and the text may take 23, which leaves a zero to end it. eAcute
    // is one character of two bytes: 22 x and eAcute would need 24 bytes, so only the 22 x stay,
    // while 21 x and eAcute need 23 and fit. A missing or null name is made from the id as stored,
    // and 65557 is 65536 + 21, of which 16 bits keep 21. A name that is a number becomes empty
    // instead.
    const std::string ascii30 = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string eAcute = "\xC3\xA9";
    const std::vector<Case> cases = {
        {"missing", R"("activityId": 21)", "Activity 21"},
        {"null", R"("activityId": 21, "activityName": null)", "Activity 21"},
        {"no string", R"("activityId": 21, "activityName": 7)", ""},
        {"the stored 16-bit id", R"("activityId": 65557)", "Activity 21"},
        {"cut to 23 bytes", R"("activityName": ")" + ascii30 + R"(")", ascii30.substr(0, 23)},
        // The two-byte character would straddle the 23rd byte: it is left out whole.
        {"cut before a character", R"("activityName": ")" + std::string(22, 'x') + eAcute + R"(")",
         std::string(22, 'x')},
        {"fits", R"("activityName": ")" + std::string(21, 'x') + eAcute + R"(")",
         std::string(21, 'x') + eAcute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built built = build(items({item(at("2021-03-01T10:00:00"), c.members)}), 100);
        ASSERT_TRUE(built.ok);
        Bytes field(c.stored.begin(), c.stored.end());
        // Comparing the whole padded field also catches stray bytes left behind a shortened name.
        field.resize(24, 0x00);
        EXPECT_EQ(slice(built.image, 12 + 16, 24), field);
        EXPECT_EQ(parse(built.image).json[0]["activityName"].string_value(), c.stored);
    }
}

TEST(TrainingProgramAreaConverterTest, NameWithoutNulTakesTheWholeField) {
    Bytes raw = rawItem(0);
    // Names from createBinary end in a zero, but the reader must also stop at the end of the
    // field: 24 bytes of n have to give 24 characters and no more.
    std::fill(raw.begin() + 16, raw.end(), 'n');
    const Parsed parsed = parse(handImage(2021, 3, 1, 1, raw));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.json[0]["activityName"].string_value(), std::string(24, 'n'));
}

TEST(TrainingProgramAreaConverterTest, EmptyProgram) {
    // Without items there is no date to store, so the four date bytes stay 0xFF while the zones
    // and a count of 0 are written. An area of exactly 12 bytes is enough, since the spare byte
    // demanded for a list with items does not apply.
    for (const unsigned long areaSize : {12ul, 100ul}) {
        SCOPED_TRACE(areaSize);
        const Built built = build(json("[]"), areaSize);
        ASSERT_TRUE(built.ok);
        Bytes header = {0xFF, 0xFF, 0xFF, 0xFF, 61, 71, 81, 91, 0, 0, 0xFF, 0xFF};
        header.resize(areaSize, 0xFF);
        EXPECT_EQ(built.image, header);
        ASSERT_EQ(built.blocks.size(), 1u);
        EXPECT_EQ(built.blocks[0].offset, 0u);
        EXPECT_EQ(built.blocks[0].size, 12u);

        const Parsed parsed = parse(built.image);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.json, json("[]"));
    }
}

TEST(TrainingProgramAreaConverterTest, ItemsMustLeaveAByteOfTheAreaFree) {
    // One item needs 12 + 40 = 52 bytes, yet an area of 52 is refused and 53 is accepted: with
    // items, the data must be smaller than the area. The reader has no such rule and takes a
    // 52-byte image with one item, as NameWithoutNulTakesTheWholeField shows.
    const ltjson::Json one = items({item(at("2021-03-01T10:00:00"))});
    {
        testsupport::LogCapture log;
        const Built built = build(one, 52);
        EXPECT_FALSE(built.ok);
        EXPECT_TRUE(built.blocks.empty());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "TrainingProgramAreaConverter::createBinary: All "
                            "items doesn't fit to the binary area"));
    }
    const Built built = build(one, 53);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.blocks[0].size, 52u);
}

// Failures before the image is built leave both outputs as they were.
TEST(TrainingProgramAreaConverterTest, RefusedInputLeavesOutputs) {
    const uint64_t start = at("2021-03-01T10:00:00");
    struct Case {
        const char* what;
        ltjson::Json input;
        unsigned long areaSize;
        std::string message;
    };
    // An area of 20000 bytes has ample room for two items, so the day cases fail on their times
    // and not on size. 300 days would wrap to 300 - 256 = 44, and 256 days to 0. A start of 0
    // means 1970-01-01, which becomes the earliest day and puts 2021 far beyond an offset of 255.
    // The separate message for start times appears when no item has a nonzero one.
    const std::vector<Case> cases = {
        {"area below the header", json("[]"), 11, kInvalidInput},
        {"area of 0", json("[]"), 0, kInvalidInput},
        {"an object", json(R"({"startTime": 1})"), 100, kInvalidInput},
        {"null", json("null"), 100, kInvalidInput},
        {"every start 0", items({item(0), "{}"}), 100,
         "TrainingProgramAreaConverter::createBinary: no valid start time"},
        // The day offset is one byte: no wrapping onto another day.
        {"300 days on", items({item(start), item(start + 300 * 86400)}), 20000, kInvalidInput},
        {"256 days on", items({item(start), item(start + 256 * 86400)}), 20000, kInvalidInput},
        {"start 0 before the program", items({item(start), item(0)}), 20000, kInvalidInput},
        {"past the calendar", items({item(at("9999-12-31T23:59:59") + 1)}), 20000, kInvalidInput},
        {"negative", items({item(start), R"({"startTime": -5})"}), 20000, kInvalidInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        // Filled outputs make it visible if a refused call clears them, appends to them or
        // overwrites them.
        Bytes image = {1, 2, 3};
        std::vector<BinaryBlockInfo> blocks = {{7, 8}};
        EXPECT_FALSE(
            TrainingProgramAreaConverter::createBinary(kZones, c.input, c.areaSize, image, blocks));
        EXPECT_EQ(image, (Bytes{1, 2, 3}));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].offset, 7u);
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.message));
    }
}

TEST(TrainingProgramAreaConverterTest, WholeStartTimesAcrossTheCalendar) {
    // These are the accepted neighbours of the refused times above. 255 is the largest offset a
    // byte holds, and 2021-03-01 plus 255 days is 2021-11-11. A start of 0 is fine when another
    // item, here at 36000 (10:00 on the same day), gives the list a nonzero start. The last two
    // cases need more than signed 32-bit seconds, which end in January 2038.
    const uint64_t start = at("2021-03-01T10:00:00");
    struct Case {
        const char* what;
        ltjson::Json input;
        // The four header bytes, with the year low byte first: 0x07B2 is 1970, 0x07F8 is 2040 and
        // 0x270F is 9999.
        Bytes date;
        std::vector<uint64_t> parsed;
    };
    const std::vector<Case> cases = {
        {"255 days on",
         items({item(start), item(start + 255 * 86400)}),
         {0xE5, 0x07, 3, 1},
         {at("2021-03-01T00:00:00"), at("2021-11-11T00:00:00")}},
        {"a start of 0 on the first day",
         items({item(0), item(36000)}),
         {0xB2, 0x07, 1, 1},
         {0, 0}},
        {"after 2038",
         items({item(at("2040-01-01T12:00:00"))}),
         {0xF8, 0x07, 1, 1},
         {at("2040-01-01T00:00:00")}},
        {"the last second",
         items({item(at("9999-12-31T23:59:59"))}),
         {0x0F, 0x27, 12, 31},
         {at("9999-12-31T00:00:00")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Built built = build(c.input, 200);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(slice(built.image, 0, 4), c.date);
        const Parsed parsed = parse(built.image);
        ASSERT_TRUE(parsed.ok);
        ASSERT_EQ(parsed.json.array_items().size(), c.parsed.size());
        for (size_t i = 0; i < c.parsed.size(); ++i)
            EXPECT_EQ(parsed.json[i]["startTime"].uint_value(), c.parsed[i]);
    }
}

// The header's count is 16 bits: a longer list would be written with a count that lies.
TEST(TrainingProgramAreaConverterTest, RefusesMoreItemsThanTheCountHolds) {
    // 65536 items would need a 17th bit and leave a stored count of 0, so 0xFFFF is the longest
    // list accepted.
    const ltjson::Json one = json(item(at("2021-03-01T10:00:00")));
    // There is room for 65537 items and the spare byte, so the refusal below cannot come from the
    // area size.
    const unsigned long roomy = 12 + 40 * 0x10001ul + 1;
    EXPECT_FALSE(build(ltjson::Json(ltjson::Json::array(0x10000, one)), roomy).ok);
    const Built most = build(ltjson::Json(ltjson::Json::array(0xFFFF, one)), roomy);
    ASSERT_TRUE(most.ok);
    EXPECT_EQ(slice(most.image, 8, 2), (Bytes{0xFF, 0xFF}));
}

TEST(TrainingProgramAreaConverterTest, ZoneLimits) {
    // With fewer than four limits the header gets the defaults for all four, not just for the
    // absent ones: {61, 71, 81} becomes 60, 70, 80, 90. A fifth value is ignored.
    const ltjson::Json none = json("[]");
    EXPECT_EQ(slice(build(none, 12, {61, 71, 81}).image, 4, 4), (Bytes{60, 70, 80, 90}));
    EXPECT_EQ(slice(build(none, 12, {}).image, 4, 4), (Bytes{60, 70, 80, 90}));
    EXPECT_EQ(slice(build(none, 12, {61, 71, 81, 91, 99}).image, 4, 4), (Bytes{61, 71, 81, 91}));

    // Parsing appends to what the vector holds, stored 0xFF limits as their defaults.
    Bytes zones = {1};
    ltjson::Json out;
    ASSERT_TRUE(TrainingProgramAreaConverter::parse(
        handImage(2021, 3, 1, 0, {}, {0xFF, 72, 0xFF, 95}), zones, out));
    EXPECT_EQ(zones, (Bytes{1, 60, 72, 80, 95}));
    // A wholly erased header still yields four usable limits, because erased limits are read as
    // defaults.
    EXPECT_EQ(parse(Bytes(12, 0xFF)).zones, (Bytes{60, 70, 80, 90}));
}

TEST(TrainingProgramAreaConverterTest, ReadChangeWriteKeepsTheWatchLimits) {
    // None of these equals a default, so a limit lost on the way through read and write would
    // show.
    const Bytes watch = {55, 65, 75, 85};
    const Parsed read = parse(handImage(2021, 3, 1, 1, rawItem(4), watch));
    ASSERT_TRUE(read.ok);
    // The item read back lies on 2021-03-05, four days after the stored start. Writing again moves
    // the header date to that day, now the earliest, so the offsets become 0 and 27 for 5 March
    // and 1 April. The absolute days must survive this change of base.
    ltjson::Json::array changed = read.json.array_items();
    changed.push_back(json(item(at("2021-04-01T09:00:00"))));

    const Built written = build(ltjson::Json(changed), 200, read.zones);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(slice(written.image, 4, 4), watch);
    const Parsed again = parse(written.image);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.zones, watch);
    EXPECT_EQ(again.json[0]["startTime"].uint_value(), at("2021-03-05T00:00:00"));
    EXPECT_EQ(again.json[1]["startTime"].uint_value(), at("2021-04-01T00:00:00"));
}

TEST(TrainingProgramAreaConverterTest, Positions) {
    unsigned int offset = 99;
    unsigned long size = 99;
    TrainingProgramAreaConverter::getHeaderPosition(offset, size);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 12u);

    // The header is enough for the answer: the image has no item bytes, yet its count of 3 gives 3
    // * 40 = 120 bytes from offset 12.
    TrainingProgramAreaConverter::getDataPosition(handImage(2021, 3, 1, 3), offset, size);
    EXPECT_EQ(offset, 12u);
    EXPECT_EQ(size, 120u);

    // The images are one byte too short, wholly erased, and erased in the date alone with a count
    // of 2. On failure both outputs are set to 0 and not left at 99. A wholly erased header is an
    // error here, although parse takes it as an empty program.
    for (const Bytes& image :
         {Bytes(11, 0x00), Bytes(12, 0xFF), handImage(0xFFFF, 0xFF, 0xFF, 2)}) {
        testsupport::LogCapture log;
        offset = 99;
        size = 99;
        TrainingProgramAreaConverter::getDataPosition(image, offset, size);
        EXPECT_EQ(offset, 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "TrainingProgramAreaConverter::getDataPosition: invalid binary"));
    }
}

TEST(TrainingProgramAreaConverterTest, EmptyAreasParseToNoItems) {
    // One capture spans the whole loop, so a message from a single image fails the total at the
    // end. An erased area is a normal state for parse and must not be logged as an error.
    testsupport::LogCapture log;
    for (const Bytes& image : {Bytes(12, 0xFF), Bytes(500, 0xFF), handImage(2021, 3, 1, 0),
                               // The start date is not read when there are no items.
                               handImage(2021, 2, 30, 0)}) {
        const Parsed parsed = parse(image);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.json, json("[]"));
    }
    EXPECT_EQ(log.total(), 0u);
}

TEST(TrainingProgramAreaConverterTest, ParseFailuresAreLoggedAndLeaveTheValue) {
    // A count of 2 promises items, so erased bytes are damage here, while the same bytes under an
    // erased count parse as an empty list.
    Bytes erasedItems = handImage(0xFFFF, 0xFF, 0xFF, 2);
    erasedItems.resize(200, 0xFF);
    // The first item is good and the second is erased: one bad item fails the whole parse, and no
    // partial list is handed out.
    Bytes secondErased = handImage(2021, 3, 1, 2, rawItem(0));
    secondErased.resize(200, 0xFF);
    struct Case {
        const char* what;
        Bytes image;
        // Whether the four zone limits were appended. A failed parse still adds them unless the
        // image is shorter than the header, so callers must look at the result before they use the
        // zones.
        bool zonesRead;
    };
    // A header and one item take 12 + 40 = 52 bytes, so a slice of 51 is one short. 2021 is not a
    // leap year and has no 29 February. The last case starts on the final valid day, and its
    // offset of 1 leads past it.
    const std::vector<Case> cases = {
        {"shorter than the header", Bytes(11, 0x00), false},
        {"erased header, count 2, erased items", erasedItems, true},
        {"second item erased", secondErased, true},
        {"shorter than the count promises", handImage(2021, 3, 1, 2, rawItem(0)), true},
        {"one byte short", slice(handImage(2021, 3, 1, 1, rawItem(0)), 0, 51), true},
        // Device bytes never throw: a date that does not exist is bad data like any other.
        {"day the month lacks", handImage(2021, 2, 29, 1, rawItem(0)), true},
        {"month 13", handImage(2021, 13, 1, 1, rawItem(0)), true},
        {"month 0", handImage(2021, 0, 1, 1, rawItem(0)), true},
        {"year 1399", handImage(1399, 1, 1, 1, rawItem(0)), true},
        {"year 0 day 0", handImage(0, 0, 0, 1, rawItem(0)), true},
        // No "startTime" holds a day before 1970 or after the calendar's end.
        {"before 1970", handImage(1969, 12, 31, 1, rawItem(0)), true},
        {"past 9999-12-31", handImage(9999, 12, 31, 1, rawItem(1)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        const Parsed parsed = parse(c.image);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.json, json(R"({"kept": true})"));
        EXPECT_EQ(parsed.zones.size(), c.zonesRead ? 4u : 0u);
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, kInvalidBinary));
    }
}

TEST(TrainingProgramAreaConverterTest, CreateBinaryKeepsTheBlockContract) {
    const std::vector<unsigned long> sizes = {1, 11, 12, 52, 53, 92, 93, 1000};
    // The second value is how many of the sizes must succeed. An empty list fits from 12 bytes on
    // (6 sizes), one item from 53 (4 sizes), and two items from 12 + 80 + 1 = 93 (93 and 1000).
    const std::vector<std::pair<std::string, size_t>> inputs = {
        {"[]", 6},
        {"[" + item(at("2021-03-01T10:00:00")) + "]", 4},
        {"[" + item(at("2021-03-03T08:00:00")) + ", " + item(at("2021-03-01T10:00:00")) + "]", 2},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.first);
        const ltjson::Json list = json(input.first);
        EXPECT_EQ(
            binaryareatest::checkCreateBinaryContract(
                [&](unsigned long areaSize, Bytes& image, std::vector<BinaryBlockInfo>& blocks) {
                    return TrainingProgramAreaConverter::createBinary(kZones, list, areaSize, image,
                                                                      blocks);
                },
                sizes),
            input.second);
    }
}

}  // namespace
