/*
 * Checks how a list of app objects is packed into a fixed-size memory area and read back. A build
 * helper turns JSON into an image; the tests then look at its raw bytes, parse it again, or hand
 * the parser images laid out by hand. An image is a 3-byte header with count and check byte, a
 * table of 32-bit record offsets closed by an end offset, and the records. The short layout has
 * its table at byte 3 and little more than the binary in a record; the long one has its table at
 * byte 4 and a 32-byte item header before each binary.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CreateBinaryContract.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using Vellum::AppsAreaConverter;
using Vellum::BinaryBlockInfo;
using Bytes = std::vector<unsigned char>;

// Low byte first. The top byte is widened before the shift because an unsigned char promotes to
// int, where 0x80 or more shifted by 24 does not fit. There is no range check, so at + 3 must lie
// inside the vector.
uint32_t u32(const Bytes& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

Bytes slice(const Bytes& bytes, size_t from, size_t length) {
    return Bytes(bytes.begin() + from, bytes.begin() + from + length);
}

std::vector<ltjson::Json> apps(const std::string& text) { return json(text).array_items(); }

struct Built {
    bool ok;
    Bytes image;
    std::vector<BinaryBlockInfo> blocks;
};

Built build(const std::string& model, const std::vector<ltjson::Json>& list,
            unsigned long areaSize) {
    Built built;
    built.ok = AppsAreaConverter::createBinary(model, list, areaSize, built.image, built.blocks);
    return built;
}

// An image laid out by hand: header for table.size() - 1 apps, the table, then `tail`.
Bytes handImage(bool shortLayout, const std::vector<uint32_t>& table, const Bytes& tail) {
    // The table must hold at least the end offset; for an empty one size() - 1 would wrap and the
    // count become 0xFFFF.
    const uint16_t count = static_cast<uint16_t>(table.size() - 1);
    // The check byte is right for the count, so such an image is judged by its table and records.
    // For one app it is 0x01 ^ 0x00 ^ 2 = 0x03.
    Bytes image = {static_cast<unsigned char>(count & 0xFF), static_cast<unsigned char>(count >> 8),
                   static_cast<unsigned char>((count & 0xFF) ^ (count >> 8) ^ 2)};
    if (!shortLayout) image.push_back(0);
    for (const uint32_t entry : table)
        for (int i = 0; i < 4; ++i) image.push_back(static_cast<unsigned char>(entry >> (8 * i)));
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
}

TEST(AppsAreaConverterTest, HeaderBytesAndCheck) {
    const Built one = build("Wren", apps(R"([{"Binary": [9]}])"), 100);
    ASSERT_TRUE(one.ok);
    EXPECT_EQ(slice(one.image, 0, 3), (Bytes{0x01, 0x00, 0x03}));

    const std::vector<ltjson::Json> many(0x0102, json(R"({"Binary": [1]})"));
    const Built wide = build("Grebe", many, 20000);
    ASSERT_TRUE(wide.ok);
    EXPECT_EQ(slice(wide.image, 0, 3), (Bytes{0x02, 0x01, 0x01}));
    EXPECT_EQ(AppsAreaConverter::getAppsCount(wide.image), 0x0102);
}

TEST(AppsAreaConverterTest, EmptyListInBothLayouts) {
    struct Case {
        std::string model;
        uint32_t end;
        unsigned char fill;
    };
    // An empty list still has a table of one entry, the end offset, which points just behind
    // itself: 3 + 4 = 7 in the short layout, 4 + 4 = 8 in the long one. The name "Unknown" gets
    // the long layout and its zero fill.
    for (const Case& c : {Case{"Wren", 7, 0xFF}, Case{"Moa", 8, 0x00}, Case{"Unknown", 8, 0x00}}) {
        SCOPED_TRACE(c.model);
        const Built built = build(c.model, {}, 32);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(slice(built.image, 0, 3), (Bytes{0x00, 0x00, 0x02}));
        EXPECT_EQ(u32(built.image, c.end - 4), c.end);
        ASSERT_EQ(built.blocks.size(), 1u);
        EXPECT_EQ(built.blocks[0].offset, 0u);
        EXPECT_EQ(built.blocks[0].size, c.end);
        // Outside the written parts the area keeps its fill value.
        EXPECT_EQ(built.image.back(), c.fill);
    }
}

// Header and table take 3 + 2 * 4 = 11 bytes. The record is the binary plus one trailing byte, so
// it fills bytes 11 to 14, the end offset is 15, and byte 15 keeps the fill value. The name has no
// place in this layout and is gone after parsing.
TEST(AppsAreaConverterTest, ShortLayoutRecordAndParseBack) {
    const Built built = build("Wren", apps(R"([{"Binary": [1, 2, 3], "Name": "ignored"}])"), 20);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(u32(built.image, 3), 11u);
    EXPECT_EQ(u32(built.image, 7), 15u);
    EXPECT_EQ(slice(built.image, 11, 4), (Bytes{0x01, 0x02, 0x03, 0x03}));
    EXPECT_EQ(built.image[15], 0xFF);
    ASSERT_EQ(built.blocks.size(), 1u);
    EXPECT_EQ(built.blocks[0].size, 15u);

    ltjson::Json parsed;
    ASSERT_TRUE(AppsAreaConverter::parse("Wren", built.image, false, parsed));
    EXPECT_TRUE(sameJson(parsed, json(R"([{"Binary": [1, 2, 3], "Index": 0}])")));
}

TEST(AppsAreaConverterTest, LongLayoutRecordAndParseBack) {
    const Built built =
        build("Moa", apps(R"([{"ActivityID": 5, "Name": "Run", "Binary": [7]}])"), 64);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(u32(built.image, 4), 12u);
    EXPECT_EQ(u32(built.image, 8), 45u);
    // The status byte, the activity and a third byte come first, then the name, zero-padded until
    // the item header is 32 bytes long. One binary byte makes 33, so the record ends at 12 + 33 =
    // 45.
    Bytes record = {0x00, 0x05, 0x06, 'R', 'u', 'n'};
    record.resize(32, 0x00);
    record.push_back(0x07);
    EXPECT_EQ(slice(built.image, 12, 33), record);
    ASSERT_EQ(built.blocks.size(), 1u);
    EXPECT_EQ(built.blocks[0].size, 45u);

    ltjson::Json parsed;
    ASSERT_TRUE(AppsAreaConverter::parse("Moa", built.image, false, parsed));
    EXPECT_TRUE(
        sameJson(parsed, json(R"([{"ActivityID": 5, "Name": "Run", "Binary": [7], "Index": 0}])")));
}

// Each app pins one rule. An activity keeps its low eight bits (300 - 256 = 44), becomes 1 when
// missing or null, and 0 when it is a string. A name has 29 bytes: thirty characters lose the last
// one, a two-byte character that would cross the limit is dropped whole, and a zero character ends
// the name.
TEST(AppsAreaConverterTest, ItemHeaderOfLongLayout) {
    struct Case {
        std::string app;
        unsigned char activity;
        std::string storedName;
    };
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string split = std::string(28, 'x') + "\xC3\xA9";  // é would take bytes 29 and 30
    const std::vector<Case> cases = {
        {R"({"ActivityID": 300, "Binary": []})", 44, ""},
        {R"({"Binary": []})", 1, ""},
        {R"({"ActivityID": null, "Binary": []})", 1, ""},
        {R"({"ActivityID": "7", "Binary": []})", 0, ""},
        {R"({"Name": ")" + thirty + R"(", "Binary": []})", 1, thirty.substr(0, 29)},
        {R"({"Name": ")" + split + R"(", "Binary": []})", 1, std::string(28, 'x')},
        {R"({"Name": "a\u0000b", "Binary": []})", 1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        const Built built = build("Kestrel", {json(c.app)}, 100);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(built.image[12 + 1], c.activity);
        const Bytes name = slice(built.image, 12 + 3, 29);
        Bytes expected(c.storedName.begin(), c.storedName.end());
        expected.resize(29, 0x00);
        EXPECT_EQ(name, expected);
    }
}

TEST(AppsAreaConverterTest, StatusByteSkipsRecordAndIndexClosesGap) {
    Built built =
        build("Moa", apps(R"([{"ActivityID": 1, "Binary": [1]}, {"ActivityID": 2, "Binary": [2]},
                        {"ActivityID": 3, "Binary": [3]}])"),
              200);
    ASSERT_TRUE(built.ok);
    // The second table entry sits at 4 + 4 = 8 and holds the offset of the second record, whose
    // first byte is its status.
    built.image[u32(built.image, 8)] = 0x01;  // the second record is not in use

    ltjson::Json parsed;
    ASSERT_TRUE(AppsAreaConverter::parse("Moa", built.image, false, parsed));
    // Index counts the records that are kept, so the third app gets 1, not 2. Names come back as
    // empty strings because a missing name is stored as zeros.
    EXPECT_TRUE(sameJson(parsed, json(R"([
        {"ActivityID": 1, "Name": "", "Binary": [1], "Index": 0},
        {"ActivityID": 3, "Name": "", "Binary": [3], "Index": 1}])")));
}

// The third app differs in one binary byte, so two apps remain when the unique flag is set. That
// form also leaves Index out, while the same image read without the flag gives all three with
// their positions.
TEST(AppsAreaConverterTest, UniqueDropsAppsWithEqualHash) {
    const auto list = apps(R"([{"ActivityID": 4, "Name": "Hike", "Binary": [1, 2]},
                              {"ActivityID": 4, "Name": "Hike", "Binary": [1, 2]},
                              {"ActivityID": 4, "Name": "Hike", "Binary": [1, 3]}])");
    for (const std::string model : {"Siskin", "Avocet"}) {
        SCOPED_TRACE(model);
        const Built built = build(model, list, 300);
        ASSERT_TRUE(built.ok);
        ltjson::Json unique;
        ltjson::Json all;
        ASSERT_TRUE(AppsAreaConverter::parse(model, built.image, true, unique));
        ASSERT_TRUE(AppsAreaConverter::parse(model, built.image, false, all));
        ASSERT_EQ(unique.array_items().size(), 2u);
        EXPECT_EQ(unique[1]["Binary"], json("[1, 3]"));
        EXPECT_EQ(unique[0]["Index"].type(), ltjson::Json::NUL);
        ASSERT_EQ(all.array_items().size(), 3u);
        EXPECT_EQ(all[1]["Index"].int_value(), 1);
        EXPECT_EQ(all[2]["Index"].int_value(), 2);
    }
}

// An erased header, a wrong check byte (0x01 ^ 0x00 ^ 2 is 0x03, not 0x07) and a count of zero all
// mean no apps. The last image lacks even its end offset, so the header alone must settle it
// before the table is looked at.
TEST(AppsAreaConverterTest, ErasedOrEmptyAreaIsAnEmptyList) {
    testsupport::LogCapture log;
    for (const Bytes& image : {Bytes{0xFF, 0xFF, 0xFF}, Bytes(200, 0xFF), Bytes{0x01, 0x00, 0x07},
                               Bytes{0x00, 0x00, 0x02}}) {
        ltjson::Json parsed = json("null");
        EXPECT_TRUE(AppsAreaConverter::parse("Moa", image, false, parsed));
        EXPECT_EQ(parsed, json("[]"));
        EXPECT_EQ(AppsAreaConverter::getAppsCount(image), 0);
    }
    EXPECT_EQ(log.total(), 0u);
}

TEST(AppsAreaConverterTest, ParseFailuresAreLoggedAndLeaveOutput) {
    struct Case {
        const char* what;
        std::string model;
        Bytes image;
        std::string reason;
    };
    // The cut table has 8 of 11 bytes. End offset 45 exceeds the 12 + 32 = 44 bytes present. A
    // record from 11 to 12 has only its trailing byte. Offset 10 lies inside a table that ends at
    // 15. Record end 30 is within the image but past the end offset 20. And 40 - 12 = 28 bytes
    // cannot hold a 32-byte item header.
    const std::vector<Case> cases = {
        {"two bytes", "Wren", {0x01, 0x00}, "binary < header size"},
        {"table cut short",
         "Wren",
         {0x01, 0x00, 0x03, 11, 0, 0, 0, 15},
         "binary < header and offsets area size"},
        {"end offset past image", "Moa", handImage(false, {12, 45}, Bytes(32, 0x00)),
         "binary < end offset"},
        {"empty short binary", "Wren", handImage(true, {11, 12}, {0x00}), "invalid offset/size"},
        {"record before the table end", "Wren", handImage(true, {10, 15, 17}, Bytes(2, 1)),
         "invalid offset/size"},
        {"record past end offset", "Wren", handImage(true, {15, 30, 20}, Bytes(15, 1)),
         "invalid offset/size"},
        {"record without item header", "Moa", handImage(false, {12, 40}, Bytes(28, 0x00)),
         "invalid offset/size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        ltjson::Json out = json(R"({"kept": true})");
        EXPECT_FALSE(AppsAreaConverter::parse(c.model, c.image, false, out));
        EXPECT_EQ(out, json(R"({"kept": true})"));
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "AppsAreaConverter::parse: invalid binary (" + c.reason + ")"));
    }
}

// Writing and reading differ here: the builder stores an empty binary as a single zero byte, while
// the parser refuses a record with nothing before its trailing byte.
TEST(AppsAreaConverterTest, EmptyShortBinaryIsWrittenButDoesNotParse) {
    const Built built = build("Linnet", apps(R"([{"Binary": []}])"), 20);
    ASSERT_TRUE(built.ok);
    EXPECT_EQ(built.image[11], 0x00);
    ASSERT_EQ(built.blocks.size(), 1u);
    EXPECT_EQ(built.blocks[0].size, 12u);
    testsupport::LogCapture log;
    ltjson::Json out;
    EXPECT_FALSE(AppsAreaConverter::parse("Linnet", built.image, false, out));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "invalid offset/size"));
}

TEST(AppsAreaConverterTest, CreateBinaryFailsWhenSomethingDoesNotFit) {
    const auto one = apps(R"([{"Binary": [1, 2, 3]}])");
    struct Case {
        std::string model;
        unsigned long areaSize;
        bool ok;
    };
    // Short: 11 bytes of header and table, 4 of record. Long: 12 and 33.
    const std::vector<Case> cases = {{"Wren", 2, false}, {"Wren", 10, false}, {"Wren", 14, false},
                                     {"Wren", 15, true}, {"Moa", 11, false},  {"Moa", 46, false},
                                     {"Moa", 47, true}};
    // The short layout needs 11 + 3 + 1 = 15 bytes. The long one needs 12 for header and table, 32
    // for the item header and 3 for the binary, 47 in all. Failure shows in the return value
    // alone: nothing is logged, and the image still has the full area size.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.areaSize));
        testsupport::LogCapture log;
        const Built built = build(c.model, one, c.areaSize);
        EXPECT_EQ(built.ok, c.ok);
        EXPECT_EQ(built.image.size(), c.areaSize);
        EXPECT_EQ(log.total(), 0u);
    }
}

// A count the header cannot hold (or that reads as erased) would let the offset table run
// over the records and past the image.
TEST(AppsAreaConverterTest, RefusesMoreAppsThanTheHeaderHolds) {
    const ltjson::Json app = json(R"({"Binary": []})");
    // Room for the header, 0x10000 one-byte records and their table with its end offset. At 0xFFFF
    // and 0x10000 apps the refusal therefore cannot come from a lack of space.
    const unsigned long roomy = 3 + 4 * 0x10000ul + 4 + 0x10000ul;
    // 0xFFFF would be stored as FF FF, like an erased header. Cut to 16 bits, 0x10000 would read
    // as 0 and 0x10001 as 1.
    for (const size_t count : {size_t{0xFFFF}, size_t{0x10000}, size_t{0x10001}}) {
        SCOPED_TRACE(count);
        EXPECT_FALSE(build("Wren", std::vector<ltjson::Json>(count, app), roomy).ok);
    }
    const Built most = build("Wren", std::vector<ltjson::Json>(0xFFFE, app), roomy);
    ASSERT_TRUE(most.ok);
    EXPECT_EQ(AppsAreaConverter::getAppsCount(most.image), 0xFFFE);
}

TEST(AppsAreaConverterTest, CreateBinaryKeepsTheBlockContract) {
    const std::vector<std::string> inputs = {
        "[]",
        R"([{"Binary": [1, 2, 3]}])",
        R"([{"ActivityID": 5, "Name": "Run", "Binary": [7]}, {"Binary": [1, 2]}, {}])",
    };
    const std::vector<unsigned long> sizes = {1, 2, 3, 7, 8, 11, 15, 45, 100, 200, 1000, 20000};
    for (const std::string model : {"Wren", "Moa", "Egret", ""}) {
        for (const std::string& input : inputs) {
            SCOPED_TRACE(model + " " + input);
            const auto list = apps(input);
            const size_t fits = binaryareatest::checkCreateBinaryContract(
                [&](unsigned long areaSize, Bytes& image, std::vector<BinaryBlockInfo>& blocks) {
                    return AppsAreaConverter::createBinary(model, list, areaSize, image, blocks);
                },
                sizes);
            EXPECT_GE(fits, 2u);
        }
    }
}

// The area can be read in steps: the header has a fixed place, its bytes give the table position,
// and header plus table give the data position. One short app has 15 - 11 = 4 data bytes at 11;
// two long apps have 2 * 33 = 66 at 16.
TEST(AppsAreaConverterTest, Positions) {
    unsigned int offset = 99;
    unsigned long size = 99;
    AppsAreaConverter::getHeaderPosition(offset, size);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 3u);

    const Built shortArea = build("Wren", apps(R"([{"Binary": [1, 2, 3]}])"), 40);
    const Built longArea = build("Bunting", apps(R"([{"Binary": [7]}, {"Binary": [8]}])"), 100);
    struct Case {
        const char* what;
        std::string model;
        Bytes bytes;
        unsigned int tableOffset;
        unsigned long tableSize;
        unsigned int dataOffset;
        unsigned long dataSize;
    };
    // With the header alone the data size stays 0, because the end offset is not there yet. A
    // header that is erased, too short or has a wrong check gives zeros for both positions. The
    // damaged table computes 5 - 11 = -6, which is 0xFFFFFFFA in 32 bits.
    const std::vector<Case> cases = {
        {"short", "Wren", shortArea.image, 3, 8, 11, 4},
        {"short, header only", "Wren", slice(shortArea.image, 0, 3), 3, 8, 11, 0},
        {"long", "Bunting", longArea.image, 4, 12, 16, 66},
        {"long, header and table", "Bunting", slice(longArea.image, 0, 16), 4, 12, 16, 66},
        {"no apps", "Moa", {0x00, 0x00, 0x02}, 4, 4, 0, 0},
        {"erased", "Moa", {0xFF, 0xFF, 0xFF}, 0, 0, 0, 0},
        {"bad check", "Wren", {0x01, 0x00, 0x02}, 0, 0, 0, 0},
        {"too short", "Wren", {0x01, 0x00}, 0, 0, 0, 0},
        // A damaged end offset below the records gives a huge size, as the table says; the
        // drivers refuse it against the area.
        {"damaged table", "Wren", handImage(true, {11, 5}, {}), 3, 8, 11, 0xFFFFFFFAul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppsAreaConverter::getAppsOffsetsPosition(c.model, c.bytes, offset, size);
        EXPECT_EQ(offset, c.tableOffset);
        EXPECT_EQ(size, c.tableSize);
        AppsAreaConverter::getDataPosition(c.model, c.bytes, offset, size);
        EXPECT_EQ(offset, c.dataOffset);
        EXPECT_EQ(size, c.dataSize);
    }
}

TEST(AppsAreaConverterTest, AppHash) {
    const auto hash = [](const std::string& text) {
        return AppsAreaConverter::calcAppHash(json(text).map_items());
    };
    // Fixed values pin the hash formula itself, which equality checks alone would not. An object
    // with none of the hashed members gives 0.
    EXPECT_EQ(hash(R"({"ActivityID": 1})"), 0x9e3779baull);
    EXPECT_EQ(hash(R"({"Index": 3, "Other": "x"})"), 0ull);
    EXPECT_EQ(hash(R"({"ActivityID": 1, "Name": "abc", "Binary": [1, 2, 3]})"), 0x296a46e9b808eull);
    // "Index" plays no part; presence counts even for a value of another kind.
    EXPECT_EQ(hash(R"({"ActivityID": 1, "Index": 7})"), hash(R"({"ActivityID": 1})"));
    EXPECT_NE(hash(R"({"Name": null})"), hash("{}"));
    // Binary values count by their low eight bits: 257 - 256 = 1.
    EXPECT_EQ(hash(R"({"Binary": [257]})"), hash(R"({"Binary": [1]})"));
}

// Case matters, so "wren" gives 0 like an unlisted model. createBinary does not apply this limit:
// it accepts 0xFFFE apps for Wren, whose limit here is 1.
TEST(AppsAreaConverterTest, MaxAppCountPerModel) {
    const std::vector<std::pair<std::string, int>> models = {
        {"Wren", 1},    {"Grebe", 5},  {"Siskin", 5},  {"Linnet", 5}, {"Moa", 5},
        {"Bunting", 5}, {"Avocet", 5}, {"Kestrel", 5}, {"Egret", 4},  {"Petrel", 4},
        {"SkyCuff", 0}, {"wren", 0},   {"", 0}};
    for (const auto& model : models)
        EXPECT_EQ(Vellum::maxKelvorAppCount(model.first), model.second) << model.first;
}

}  // namespace
