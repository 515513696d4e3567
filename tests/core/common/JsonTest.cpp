/*
 * Checks the JSON value type itself: construction, access, comparison, shape checks, both printers
 * and sharing between threads. Most tests build values from C++ literals and compare their compact
 * print, so dump is the common yardstick. Access never fails loudly: a wrong kind or a missing
 * entry reads as null, zero, false or empty. Tables hold the printing and ordering rules, and the
 * last test copies and releases one parsed document on several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Json.h"

using ltjson::Json;
using ltjson::PrettyPrintOptions;

namespace {

// Starts at indent 0 with steps of 2 unless told otherwise. It also checks that pretty_print,
// which may change the options while it descends, hands them back as they were.
std::string pretty(const Json& value, PrettyPrintOptions options = {0, 2}) {
    std::string out;
    const PrettyPrintOptions before = options;
    value.pretty_print(out, options);
    EXPECT_EQ(before.indent, options.indent);
    EXPECT_EQ(before.step, options.step);
    return out;
}

TEST(JsonPrint, PrintsScalarsCompactly) {
    // NaN and the infinities print as null because JSON has no notation for them. Doubles get 17
    // significant digits, so 0.1 shows its rounding. A slash and 0x7F stay plain, control
    // characters are escaped, and of the bytes starting with E2 only the full sequences for U+2028
    // and U+2029 are. Strings with a zero byte are given with their length, since a literal would
    // end there.
    const struct {
        Json value;
        std::string text;
    } cases[] = {
        {Json(), "null"},
        {Json(true), "true"},
        {Json(false), "false"},
        {Json(std::nan("")), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(-std::numeric_limits<double>::infinity()), "null"},
        {Json(0.5), "0.5"},
        {Json(0.1), "0.10000000000000001"},
        {Json(1.0), "1"},
        {Json(-0.0), "-0"},
        {Json(1e21), "1e+21"},
        {Json(1.5e-7), "1.4999999999999999e-07"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(-7), "-7"},
        {Json(std::string("\"/\x01", 3)), "\"\\\"/\\u0001\""},
        {Json("\b\t\n\f\r\\\x1f\x7f"), "\"\\b\\t\\n\\f\\r\\\\\\u001f\x7f\""},
        {Json("a\xE2\x80\xA8"
              "b\xE2\x80\xA9\xE2\x80\xAA\xE2"),
         "\"a\\u2028b\\u2029\xE2\x80\xAA\xE2\""},
        {Json(std::string("\0", 1)), "\"\\u0000\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.value.dump());
        // Scalars have no layout, so both printers must agree.
        EXPECT_EQ(c.text, pretty(c.value));
    }
}

TEST(JsonPrint, PrintsDoublesAsPrintfWithSeventeenDigits) {
    // Covers the smallest and largest positive doubles and both sides of the point where %.17g
    // switches to an exponent: 1e16 prints in full, 1e17 as 1e+17.
    const double values[] = {0.1,      1.0 / 3, 2.5e-300, 5e-324,   1.7976931348623157e308,
                             123456.0, 1e16,    1e17,     -7.25e-5, 4.35};
    for (double value : values) {
        char expected[40];
        std::snprintf(expected, sizeof expected, "%.17g", value);
        EXPECT_EQ(expected, Json(value).dump());
    }
}

// Escapes make the text longer than the value's size hint: the output must grow intact.
TEST(JsonPrint, EscapeHeavyTextOutgrowsItsEstimate) {
    std::string escaped;
    // One input byte becomes six characters, so 1000 bytes grow to 6000.
    for (int i = 0; i < 1000; ++i) escaped += "\\u0001";
    std::string out = "prefix ";
    Json(Json::array{std::string(1000, '\x01'), "\xE2\x80\xA8"}).dump(out);
    EXPECT_EQ("prefix [\"" + escaped + "\", \"\\u2028\"]", out);
}

TEST(JsonPrint, DumpAppendsToTheGivenString) {
    std::string out = "x=";
    Json(Json::array{1, "a", Json::object{{"k", nullptr}}}).dump(out);
    EXPECT_EQ(R"(x=[1, "a", {"k": null}])", out);
}

TEST(JsonPrint, PrettyPrintsNestedAndEmptyContainers) {
    EXPECT_EQ("{\n  \"a\": [\n    1\n  ]\n}", pretty(Json(Json::object{{"a", Json::array{1}}})));
    // An empty container still prints two line breaks between its brackets.
    EXPECT_EQ("[\n\n]", pretty(Json(Json::array{})));
    EXPECT_EQ("{\n\n}", pretty(Json(Json::object{})));
    // The first bracket is not indented, because the caller has already placed it. With indent 4
    // and step 2 the items stand at 6 and the closing bracket at 4.
    EXPECT_EQ("[\n      {\n\n      },\n      \"s\"\n    ]",
              pretty(Json(Json::array{Json::object{}, "s"}), {4, 2}));
}

TEST(JsonCompare, OrdersByKindThenValue) {
    // The same members in a different order make different objects. Members are compared in
    // sequence, so "a" against "b" decides at the first one.
    const Json obj_ab = Json::object{{"a", 1}, {"b", 2}};
    const Json obj_ba = Json::object{{"b", 2}, {"a", 1}};
    // Numbers compare by value whatever their representation. Between kinds the rows fix number
    // before bool, bool before string, string before array and array before object, with null
    // before bool. Strings compare as unsigned bytes, so "ab" comes before "a\xFF", and an array
    // that is the beginning of another is the lesser one.
    const struct {
        Json a;
        Json b;
        bool equal;
        bool less;
    } cases[] = {
        {Json(1), Json(1u), true, false},
        {Json(1), Json(1.0), true, false},
        {Json(1u), Json(1.0), true, false},
        {Json(1), Json(2.5), false, true},
        {Json(-1), Json(0u), false, true},
        // Integers differing beyond double precision compare equal.
        {Json(9007199254740993ll), Json(9007199254740992ll), true, false},
        {Json(1), Json(true), false, true},
        {Json(), Json(false), false, true},
        {Json(), Json(), true, false},
        {Json(false), Json(true), false, true},
        {Json(true), Json(""), false, true},
        {Json("ab"), Json("abc"), false, true},
        {Json("ab"), Json("a\xFF"), false, true},
        {Json("z"), Json(Json::array{}), false, true},
        {Json(Json::array{1, 2}), Json(Json::array{1, 3}), false, true},
        {Json(Json::array{1}), Json(Json::array{1, 0}), false, true},
        {Json(Json::array{1, "x"}), Json(Json::array{1.0, "x"}), true, false},
        {Json(Json::array{}), Json(Json::object{}), false, true},
        {obj_ab, obj_ba, false, true},
        {obj_ab, Json(Json::object{{"a", 1}, {"b", 2}}), true, false},
        {Json(Json::object{{"a", 2}}), Json(Json::object{{"b", 1}}), false, true},
    };
    for (const auto& c : cases) {
        const std::string where = c.a.dump() + " vs " + c.b.dump();
        EXPECT_EQ(c.equal, c.a == c.b) << where;
        EXPECT_EQ(c.equal, c.b == c.a) << where;
        EXPECT_EQ(c.less, c.a < c.b) << where;
        // If a is equal to or less than b, the reverse must not hold as well; sorting depends on
        // that.
        if (c.equal || c.less) {
            EXPECT_FALSE(c.b < c.a) << where;
        }
    }
}

TEST(JsonAccess, WrongKindsAndMissingEntriesGiveDefaults) {
    const Json array = Json::array{1, 2, 3};
    EXPECT_EQ(Json::NUL, array["a"].type());
    EXPECT_EQ(Json::NUL, array[5].type());
    EXPECT_EQ(3, array[2].int_value());
    EXPECT_EQ("", Json(3).string_value());
    // Text is not converted: a string of digits reads as 0.
    EXPECT_EQ(0, Json("3").int_value());
    EXPECT_FALSE(Json(1).bool_value());
    EXPECT_TRUE(Json(1).array_items().empty());
    EXPECT_TRUE(array.object_items().empty());
    EXPECT_TRUE(array.map_items().empty());
    EXPECT_EQ(Json::NUL, Json(Json::object{{"a", 1}})["b"].type());
    // A miss returns a reference to one shared null, so it does not point into the temporary value
    // that was asked.
    EXPECT_EQ(&Json()[0], &Json(Json::object{})["x"]);
}

TEST(JsonAccess, ConvertsBetweenNumberRepresentations) {
    EXPECT_EQ(-1, Json(-1.9).int_value());
    EXPECT_EQ(12345678901234.0, Json(12345678901234ll).number_value());
    // Signed and unsigned accessors return the same 64 bits, so -1 and the unsigned maximum turn
    // into each other.
    EXPECT_EQ(std::numeric_limits<uint64_t>::max(), Json(-1).uint_value());
    EXPECT_EQ(-1, Json(std::numeric_limits<uint64_t>::max()).int_value());
    // 1.2e19 lies above the signed maximum of about 9.22e18 but within the unsigned range.
    EXPECT_EQ(12000000000000000000ull, Json(1.2e19).uint_value());
    EXPECT_EQ(7u, Json(7u).uint_value());
    EXPECT_EQ(Json::NUMBER, Json(int32_t{-5}).type());
    EXPECT_EQ(-5, Json(int32_t{-5}).int_value());
    EXPECT_EQ(4000000000u, Json(uint32_t{4000000000u}).uint_value());
}

TEST(JsonConstruct, KeepsMemberOrderAsGiven) {
    // Unlike the parser, construction from pairs keeps repeated keys. Lookup finds the first "b",
    // which is 1, while the map view has one entry per key and takes the last, which is 3.
    const Json fromPairs = Json::object{{"b", 1}, {"a", 2}, {"b", 3}};
    EXPECT_EQ(R"({"b": 1, "a": 2, "b": 3})", fromPairs.dump());
    EXPECT_EQ(1, fromPairs["b"].int_value());
    EXPECT_EQ(3, fromPairs.map_items().at("b").int_value());
    EXPECT_EQ(2u, fromPairs.map_items().size());

    Json::map members{{"x", 1}, {"y", "two"}, {"z", Json::array{}}};
    // Records the map's own iteration order before the map is moved away, so the test assumes no
    // particular order.
    std::vector<std::string> order;
    for (const auto& member : members) order.push_back(member.first);
    const Json fromMap(members);
    const Json fromMovedMap(std::move(members));
    ASSERT_EQ(3u, fromMap.object_items().size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], fromMap.object_items()[i].first);
    }
    EXPECT_EQ(fromMap, fromMovedMap);
    EXPECT_EQ("two", fromMap["y"].string_value());
}

TEST(JsonConstruct, ConvertsContainersToArrays) {
    EXPECT_EQ("[1, 4000000000]", Json(std::vector<uint32_t>{1, 4000000000u}).dump());
    EXPECT_EQ(R"(["a", "b"])", Json(std::vector<std::string>{"a", "b"}).dump());
    EXPECT_EQ("[true]", Json(std::vector<Json>{true}).dump());
}

TEST(JsonConstruct, MovedFromValueReadsAsNull) {
    Json source = Json::array{1};
    const Json target = std::move(source);
    EXPECT_EQ("[1]", target.dump());
    // Reading a moved-from value is allowed here because the type promises null; the language
    // alone would not.
    EXPECT_EQ(Json::NUL, source.type());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ("null", source.dump());
}

TEST(JsonShape, ChecksMemberKinds) {
    const Json value = Json::object{{"name", "x"}, {"count", 2}};
    std::string err = "untouched";
    EXPECT_TRUE(value.has_shape({{"name", Json::STRING}, {"count", Json::NUMBER}}, err));
    // A missing member reads as null and therefore satisfies a null shape.
    EXPECT_TRUE(value.has_shape({{"missing", Json::NUL}}, err));
    EXPECT_EQ("untouched", err);

    EXPECT_FALSE(value.has_shape({{"name", Json::STRING}, {"count", Json::STRING}}, err));
    EXPECT_EQ(R"(bad type for count in {"name": "x", "count": 2})", err);

    // A value that is not an object fails even when no members are asked for.
    EXPECT_FALSE(Json(Json::array{1}).has_shape({}, err));
    EXPECT_EQ("expected JSON object, got [1]", err);
}

// Parsed siblings share storage; copies and releases on several threads must stay sound.
TEST(JsonConcurrency, ValuesAreCopiedAndReleasedOnSeveralThreads) {
    std::string text = "[";
    for (int i = 0; i < 64; ++i) {
        text += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) +
                R"(,"s":"a string long enough for the heap","d":1.5})";
    }
    text += "]";
    std::string err;
    Json doc = Json::parse(text, err);
    ASSERT_EQ("", err);

    std::vector<int64_t> sums(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sums.size(); ++t) {
        // Each thread captures a copy of its own, made here on the main thread, so the reset of
        // doc below does not touch what it reads.
        threads.emplace_back([t, &sums, copy = doc] {
            for (size_t r = 0; r < 2000; ++r) {
                // Thread t starts at element 16 * t and wraps at 64. The 2000 rounds pass over the
                // elements many times, so all threads copy and release the same shared items.
                const Json item = copy[(t * 16 + r) % 64];
                const Json n = item["n"];
                // Each thread writes only to its own element, and the vector does not change its
                // size, so the sums need no lock.
                sums[t] += n.int_value() + static_cast<int64_t>(item["s"].string_value().size());
            }
        });
    }
    // Drops the main thread's hold while the workers may still be running, so the last release can
    // fall to one of them.
    doc = Json();
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < sums.size(); ++t) {
        int64_t expected = 0;
        // Element i contributes its number i plus 33, the length of the string in "s".
        for (size_t r = 0; r < 2000; ++r) expected += static_cast<int64_t>((t * 16 + r) % 64) + 33;
        EXPECT_EQ(expected, sums[t]);
    }
}

}  // namespace
