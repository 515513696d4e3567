/*
 * Pins the exact text that values are written as, what the reader accepts and which number kind it
 * picks, and when a getter throws. The round trip joins both directions: text is read into a
 * Value, its kinds are checked, and it is written back compact and with sorted keys.
 */
#include "platform/json/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using sjson::Array;
using sjson::Object;
using sjson::Value;

// Doubles show up to 17 significant digits, so 0.2 appears with its rounding error, and 0.1f with
// the larger one it had as a float. JSON has no NaN or infinity, hence null.
TEST(JsonTextTest, WritesNumbersAsPinned) {
    struct Case {
        Value value;
        const char* text;
    } cases[] = {
        {Value(3.0), "3"},
        {Value(12.5), "12.5"},
        {Value(0.2), "0.20000000000000001"},
        {Value(0.1f), "0.10000000149011612"},
        {Value(1e20), "1e+20"},
        {Value(-0.0), "-0"},
        {Value(std::nan("")), "null"},
        {Value(std::numeric_limits<double>::infinity()), "null"},
        {Value(-5), "-5"},
        {Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {Value(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
        {Value(true), "true"},
        {Value(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, sjson::write(c.value));
}

TEST(JsonTextTest, WritesObjectsSortedAndStringsRaw) {
    Object o;
    o["b"] = Value(Array{1, "x"});
    // "B" is written before "a" because keys sort by byte value.
    o["B"] = Value(Object{});
    o["a"] = "caf\xc3\xa9 \"q\"\\\n\x01/";
    EXPECT_EQ("{\"B\":{},\"a\":\"caf\xc3\xa9 \\\"q\\\"\\\\\\n\\u0001/\",\"b\":[1,\"x\"]}",
              sjson::write(Value(o)));
}

TEST(JsonTextTest, ReadsAndRoundTrips) {
    Value v;
    ASSERT_TRUE(sjson::read(R"({"z":[1,-2,18446744073709551615,1.5,null,true],"a":"\u00e9"})", v));
    // 18446744073709551615 does not fit a signed 64-bit integer, so it is read as UInt, while -2
    // becomes Int.
    EXPECT_EQ(Value::Type::UInt, v.getObject().at("z").getArray()[2].type());
    EXPECT_EQ(Value::Type::Int, v.getObject().at("z").getArray()[1].type());
    EXPECT_EQ("{\"a\":\"\xc3\xa9\",\"z\":[1,-2,18446744073709551615,1.5,null,true]}",
              sjson::write(v));

    for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nan", "'a'"}) {
        // The 7 must survive, since a failed read may not touch its target.
        Value untouched(7);
        EXPECT_FALSE(sjson::read(bad, untouched)) << bad;
        EXPECT_EQ(Value(7), untouched);
    }
}

TEST(JsonTextTest, GettersOfTheWrongTypeThrow) {
    Value s("text");
    EXPECT_THROW(s.getInt64(), std::runtime_error);
    EXPECT_THROW(s.getObject(), std::runtime_error);
    EXPECT_THROW(Value(1.5).getInt64(), std::runtime_error);
    EXPECT_THROW(Value().getStr(), std::runtime_error);
    // An unsigned value does not throw here: 2^64 - 1 wraps to -1.
    EXPECT_EQ(-1, Value(std::numeric_limits<unsigned long long>::max()).getInt64());
    EXPECT_DOUBLE_EQ(4.0, Value(4).getReal());
    EXPECT_NE(Value(1), Value(1u));  // signed and unsigned are distinct kinds
}
