/*
 * Checks the JSON parser through what callers see: the printed form of the value, the numeric
 * accessors and the error text. Tables pair an input with its expected print or message, and
 * separate tests cover number conversion, repeated keys, sequences of texts and the string
 * scanner. The error string is an in-out argument that is written on failure and left alone on
 * success, so tests start with an empty one and read an empty one as success.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/common/Json.h"

using ltjson::Json;

namespace {

// Wraps the inner text in the given number of arrays. 200 levels must parse and 201 must fail,
// which pins the depth limit from both sides.
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct ParseCase {
    std::string text;
    std::string compact;  // compact print of the parsed value
};

// Compares by printing, so each row fixes the parser and the compact printer together, with a
// space after each comma and colon.
TEST(JsonParse, AcceptsValidTextsAndPrintsThemCompactly) {
    const ParseCase cases[] = {
        {"[]", "[]"},
        {"{}", "{}"},
        {" \t\r\n7 \t\r\n", "7"},
        {"[1,2 , 3]", "[1, 2, 3]"},
        {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
        {R"({"a":{"x":1},"b":[true,false,null],"a":{"y":2}})",
         R"({"a": {"y": 2}, "b": [true, false, null]})"},
        {R"({"a":1,"a":[2],"b":"x","b":{"c":"y"},"a":"z","d":3})",
         R"({"a": "z", "b": {"c": "y"}, "d": 3})"},
        {"9223372036854775807", "9223372036854775807"},
        {"10000000000000000000", "10000000000000000000"},
        {"18446744073709551615", "18446744073709551615"},
        {"9223372036854775808", "9223372036854775808"},
        {"18446744073709551616", "18446744073709551615"},
        {"99999999999999999999999", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775808"},
        {"-0", "0"},
        {"-0.0", "-0"},
        {"1.0", "1"},
        {"1e2", "100"},
        {"0.1", "0.10000000000000001"},
        {"-1.5E-3", "-0.0015"},
        {"1e400", "null"},
        {"1e-400", "0"},
        {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
        {R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"("\ud83dx")", "\"\xED\xA0\xBDx\""},
        {R"("\ude00\ud83d")", "\"\xED\xB8\x80\xED\xA0\xBD\""},
        {R"("\ud83d\u0041")",
         "\"\xED\xA0\xBD"
         "A\""},
        {R"("\ud83d\n")", "\"\xED\xA0\xBD\\n\""},
        {R"("\u2028")", R"("\u2028")"},
        {"\"\xC3\xA9\x7F\"", "\"\xC3\xA9\x7F\""},
        {nested(200, "1"), nested(200, "1")},
    };
    for (const auto& c : cases) {
        std::string err;
        const Json value = Json::parse(c.text, err);
        EXPECT_EQ("", err) << c.text;
        EXPECT_EQ(c.compact, value.dump()) << c.text;
    }
}

TEST(JsonParse, KeepsNumberKindsApart) {
    std::string err;
    const Json big = Json::parse("9223372036854775808", err);
    // 2^63 fits an unsigned but not a signed 64-bit integer. The signed accessor returns the same
    // bits, which read as the minimum.
    EXPECT_EQ(9223372036854775808ull, big.uint_value());
    EXPECT_EQ(std::numeric_limits<int64_t>::min(), big.int_value());

    const Json max = Json::parse("18446744073709551616", err);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), max.uint_value());
    // The clamped maximum has all 64 bits set, which is -1 when read as signed.
    EXPECT_EQ(-1, max.int_value());

    const Json minusOne = Json::parse("-1", err);
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), minusOne.uint_value());

    const Json minusZero = Json::parse("-0", err);
    EXPECT_EQ(Json::NUMBER, minusZero.type());
    // The text has no fraction or exponent, so it is stored as an integer, and an integer zero has
    // no sign.
    EXPECT_FALSE(std::signbit(minusZero.number_value()));

    const Json fraction = Json::parse("-2.75", err);
    EXPECT_EQ(-2.75, fraction.number_value());
    // Fractions are cut toward zero: -2.75 gives -2, where rounding down would give -3.
    EXPECT_EQ(-2, fraction.int_value());
    EXPECT_EQ(2, Json::parse("2.75", err).uint_value());
    // This one is a double of exactly 2^63, above the signed range, so the conversion must not go
    // through a signed integer.
    EXPECT_EQ(9223372036854775808ull, Json::parse("9223372036854775808.0", err).uint_value());
    EXPECT_EQ("", err);
}

// Past a few keys an object finds repeats through an index: the rule stays the same (first
// place, last value, whether the values are scalars or containers), and the time stays linear.
TEST(JsonParse, RepeatedKeysOfLargeObjectsKeepFirstPlaceAndLastValue) {
    // Members "f<first>" .. "f<last>" holding their numbers, as text and as printed.
    const auto fill = [](int first, int last, bool compact) {
        // Each member ends with a comma, the last one too, so callers have to append another
        // member. That is why f19 is written out by hand in the expected texts.
        std::string text;
        for (int k = first; k <= last; ++k) {
            text += "\"f" + std::to_string(k) + (compact ? "\": " : "\":") + std::to_string(k) +
                    (compact ? ", " : ",");
        }
        return text;
    };
    const ParseCase cases[] = {
        // Repeats of members read before the index was built.
        {R"({"a":1,"b":[1],)" + fill(0, 19, false) + R"("a":{"x":2},"b":"s","a":3})",
         R"({"a": 3, "b": "s", )" + fill(0, 18, true) + R"("f19": 19})"},
        // Repeats of members read after it.
        {"{" + fill(0, 19, false) + R"("a":1,"a":[2],"b":"x","b":{"c":"y"},"a":"z","d":3,"b":4})",
         "{" + fill(0, 19, true) + R"("a": "z", "b": 4, "d": 3})"},
        {"{" + fill(0, 19, false) + R"("f3":{"x":1},"f19":[],"f0":"last"})",
         R"({"f0": "last", "f1": 1, "f2": 2, "f3": {"x": 1}, )" + fill(4, 18, true) +
             R"("f19": []})"},
    };
    for (const auto& c : cases) {
        std::string err;
        const Json value = Json::parse(c.text, err);
        EXPECT_EQ("", err) << c.text;
        EXPECT_EQ(c.compact, value.dump()) << c.text;
    }

    // Quadratic lookups took minutes here. Time is measured against an array of as many
    // values, so a slow build (a sanitizer) moves both alike.
    const int count = 100000;
    // All three texts hold the same numbers. The first object has 100000 different keys, the
    // second repeats one key, and the array carries the keys as plain strings.
    std::string distinct = "{";
    std::string repeated = "{";
    std::string flat = "[";
    for (int k = 0; k < count; ++k) {
        distinct += "\"m" + std::to_string(k) + "\":" + std::to_string(k) + ",";
        repeated += "\"m\":" + std::to_string(k) + ",";
        flat += "\"m" + std::to_string(k) + "\"," + std::to_string(k) + ",";
    }
    // Overwrites the last comma with the closing bracket.
    distinct.back() = '}';
    repeated.back() = '}';
    flat.back() = ']';
    std::string err;
    const auto timed = [&err](const std::string& text, Json& value) {
        const auto start = std::chrono::steady_clock::now();
        value = Json::parse(text, err);
        return std::chrono::steady_clock::now() - start;
    };
    Json many;
    Json one;
    Json array;
    const auto reference = timed(flat, array);
    const auto elapsed = timed(distinct, many) + timed(repeated, one);
    // Lookups that grow with the number of members would exceed any fixed multiple of the array's
    // time. The added second absorbs noise when the reference is very short.
    EXPECT_LT(elapsed, 20 * reference + std::chrono::seconds(1));
    EXPECT_EQ("", err);
    EXPECT_EQ(static_cast<size_t>(2 * count), array.array_items().size());
    EXPECT_EQ(static_cast<size_t>(count), many.object_items().size());
    EXPECT_EQ(count - 1, many["m" + std::to_string(count - 1)].int_value());
    // 100000 repeats collapse into one member with the last number, 99999.
    EXPECT_EQ(R"({"m": 99999})", one.dump());
}

struct FailCase {
    std::string text;
    std::string error;
};

// The messages are compared whole, so a change of wording breaks this test. An offending character
// appears quoted if printable, with its code after it; "\xC3" shows as -61 because the byte 195 is
// read as a signed char, 195 - 256. A wrong literal is quoted up to the length of the expected
// word, so "[nul]" reports "nul]". The end of the input right after a minus sign reads as
// character 0.
TEST(JsonParse, ReportsEachFailureWithItsExactText) {
    const FailCase cases[] = {
        {"", "unexpected end of input"},
        {"  \n", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"7 x", "unexpected trailing 'x' (120)"},
        {"[] \x01", "unexpected trailing (1)"},
        {nested(201, "1"), "exceeded maximum nesting depth"},
        {"[1,]", "expected value, got ']' (93)"},
        {"\xC3", "expected value, got (-61)"},
        {"\x7F", "expected value, got '\x7F' (127)"},
        {"tru", "parse error: expected true, got tru"},
        {"[nul]", "parse error: expected null, got nul]"},
        {"falsy", "parse error: expected false, got falsy"},
        {"01", "leading 0s not permitted in numbers"},
        {"-a", "invalid 'a' (97) in number"},
        {"-", "invalid (0) in number"},
        {"1.", "at least one digit required in fractional part"},
        {"1.e5", "at least one digit required in fractional part"},
        {"1e+", "at least one digit required in exponent"},
        {"1E", "at least one digit required in exponent"},
        {"\"abc", "unexpected end of input in string"},
        {"\"abc\\", "unexpected end of input in string"},
        {"\"a\nb\"", "unescaped (10) in string"},
        {"\"\\u12g4\"", "bad \\u escape: 12g4"},
        {"\"\\u12", "bad \\u escape: 12"},
        {"\"\\x\"", "invalid escape character 'x' (120)"},
        {"[1 2]", "expected ',' in list, got '2' (50)"},
        {R"({"a":1,})", "expected '\"' in object, got '}' (125)"},
        {"{1:2}", "expected '\"' in object, got '1' (49)"},
        {R"({"a" 1})", "expected ':' in object, got '1' (49)"},
        {R"({"a":1 "b":2})", "expected ',' in object, got '\"' (34)"},
        {R"({"a":)", "unexpected end of input"},
        {"[{\"a\":[1,}]", "expected value, got '}' (125)"},
    };
    for (const auto& c : cases) {
        std::string err;
        const Json value = Json::parse(c.text, err);
        EXPECT_EQ(c.error, err) << c.text;
        // A failure gives null as a whole, not the part read so far.
        EXPECT_EQ(Json::NUL, value.type()) << c.text;
    }
}

TEST(JsonParse, WritesTheErrorOnlyOnFailure) {
    std::string err = "kept";
    Json::parse("[1]", err);
    // Success does not clear old text, so a caller that reuses the string must empty it first.
    EXPECT_EQ("kept", err);
    Json::parse("[1", err);
    EXPECT_EQ("unexpected end of input", err);
}

TEST(JsonParse, ParsesSequencesOfTexts) {
    std::string err;
    // Empty input is an empty sequence and no error.
    EXPECT_TRUE(Json::parse_multi("", err).empty());
    EXPECT_EQ("", err);

    const auto values = Json::parse_multi(" 1 [2]\n{\"a\":3} ", err);
    EXPECT_EQ("", err);
    ASSERT_EQ(3u, values.size());
    EXPECT_EQ("[2]", values[1].dump());
    EXPECT_EQ("{\"a\": 3}", values[2].dump());

    // Blank input, unlike empty input, counts as a text that failed: one null entry and an error.
    const auto blank = Json::parse_multi(" \t", err);
    ASSERT_EQ(1u, blank.size());
    EXPECT_EQ(Json::NUL, blank[0].type());
    EXPECT_EQ("unexpected end of input", err);

    err.clear();
    const auto broken = Json::parse_multi("1 [x] 3", err);
    // The entries are the 1 and the failed text. Parsing stops there, so the 3 is not read.
    EXPECT_EQ(2u, broken.size());
    EXPECT_EQ("expected value, got 'x' (120)", err);
}

}  // namespace

namespace {

// The string scanner works on words of several bytes: a special byte must be found at any
// offset, and bytes of 128 and above are plain.
TEST(JsonParse, FindsSpecialBytesAtEveryOffsetOfLongStrings) {
    // Twenty offsets cover each position in two eight-byte words and run on into a third.
    for (size_t offset = 0; offset < 20; ++offset) {
        const std::string lead(offset, 'a');
        // The bytes above 127 come directly after the special one, where a scanner that mixed them
        // up would stop at the wrong place.
        const std::string tail = "\xC3\xA9tail end";
        std::string err;
        EXPECT_EQ(lead + "\"\\" + tail,
                  Json::parse("\"" + lead + "\\\"\\\\" + tail + "\"", err).string_value());
        EXPECT_EQ("", err);
        Json::parse("\"" + lead + "\x1F" + tail + "\"", err);
        EXPECT_EQ("unescaped (31) in string", err) << offset;
        err.clear();
        // There is no closing quote, so the scan has to stop at the end of the text.
        Json::parse("\"" + lead + tail, err);
        EXPECT_EQ("unexpected end of input in string", err) << offset;
    }
}

}  // namespace
