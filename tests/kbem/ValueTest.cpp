/*
 * Tests of a value that holds null, a bool, an integer, a real or a text and converts between
 * them. Equality takes the kind into account as well as the content, so the comparisons of sums
 * and copies below also check which kind came out. Conversions go through cast_value or cast_to,
 * while the get methods hand out only the kind actually held and throw otherwise.
 */
#include "kbem/Value.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <limits>

using BKFL::Value;

TEST(ValueTest, NullAndEquality) {
    Value v;
    EXPECT_EQ(Value::NULL_VALUE, v.type());
    EXPECT_TRUE(v.is_null());
    EXPECT_EQ("null", v.cast_value<std::string>());
    EXPECT_EQ(Value(), Value::null);
    // Equal numbers of different kinds are unequal: an int 5 is not an unsigned char 5.
    EXPECT_NE(Value(5), Value((unsigned char)5));
    EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
    EXPECT_THROW(Value(5).get_uint8(), boost::bad_get);
    EXPECT_EQ(5, Value(5).get_int32());
}

TEST(ValueTest, TextConversions) {
    // Text converts to bool by its numeric value, so signs and leading zeros pass, but words, -1
    // and empty text throw.
    for (const char* t : {"1", "001", "+1"}) EXPECT_TRUE(Value(t).cast_value<bool>()) << t;
    for (const char* t : {"0", "-0"}) EXPECT_FALSE(Value(t).cast_value<bool>()) << t;
    for (const char* t : {"-1", "true", ""})
        EXPECT_THROW(Value(t).cast_value<bool>(), boost::bad_lexical_cast) << t;
    // For unsigned char the text is one character and not a number: "A" gives its code 65, while
    // "65" has two characters and throws.
    EXPECT_EQ(65, Value("A").cast_value<unsigned char>());
    EXPECT_THROW(Value("65").cast_value<unsigned char>(), boost::bad_lexical_cast);
    EXPECT_TRUE(std::isnan(Value("NAN").cast_value<double>()));
    EXPECT_EQ(1000.0, Value("1e3").cast_value<double>());
    EXPECT_THROW(Value("1e").cast_value<double>(), boost::bad_lexical_cast);
    // A minus sign wraps for unsigned targets, -1 becoming 65536 - 1, whereas a magnitude that
    // does not fit throws.
    EXPECT_EQ(65535, Value("-1").cast_value<unsigned short>());
    EXPECT_THROW(Value("70000").cast_value<unsigned short>(), boost::bad_lexical_cast);
}

TEST(ValueTest, NumberConversions) {
    // Nine significant digits for float and seventeen for double are enough to read back the same
    // number, which is why 0.1 shows its rounding error.
    EXPECT_EQ("0.100000001", Value(0.1f).cast_value<std::string>());
    EXPECT_EQ("0.10000000000000001", Value(0.1).cast_value<std::string>());
    // The char kinds print as numbers, not as characters.
    EXPECT_EQ("-5", Value((signed char)-5).cast_value<std::string>());
    EXPECT_EQ("200", Value((unsigned char)200).cast_value<std::string>());
    EXPECT_EQ("-nan", Value(-std::nan("")).cast_value<std::string>());
    EXPECT_EQ("inf", Value(std::numeric_limits<float>::infinity()).cast_value<std::string>());
    EXPECT_EQ("1", Value(true).cast_value<std::string>());
    EXPECT_EQ(65535, Value((short)-1).cast_value<unsigned short>());
    // The real is cut to -1 first and then wraps to 65535. Only reals beyond the integer range are
    // clamped.
    EXPECT_EQ(65535, Value(-1.9).cast_value<unsigned short>());
    EXPECT_TRUE(Value(std::nan("")).cast_value<bool>());
    EXPECT_EQ(-3, Value(-3.7f).cast_value<int>());
}

TEST(ValueTest, RealsBeyondAnIntegerAreClamped) {
    // Converting such reals directly is undefined behaviour in C++, so fixed results are required:
    // NaN gives 0 and the rest the nearest limit.
    const double nan = std::nan(""), big = 1e300;
    EXPECT_EQ(0, Value(nan).cast_value<int>());
    EXPECT_EQ(0u, Value(nan).cast_value<unsigned long long>());
    EXPECT_EQ(std::numeric_limits<int>::max(), Value(big).cast_value<int>());
    EXPECT_EQ(std::numeric_limits<int>::min(), Value(-big).cast_value<int>());
    EXPECT_EQ(255, Value(300.0).cast_value<unsigned char>());
    EXPECT_EQ(std::numeric_limits<unsigned long long>::max(),
              Value(1e20).cast_value<unsigned long long>());
    EXPECT_EQ(std::numeric_limits<long long>::max(), Value(9.3e18).cast_value<long long>());
    // Negative reals pass through the signed 64-bit range even for an unsigned target: -1e30 stops
    // at the lowest long long, which reads as 2^63 unsigned.
    EXPECT_EQ(static_cast<unsigned long long>(std::numeric_limits<long long>::min()),
              Value(-1e30).cast_value<unsigned long long>());
}

TEST(ValueTest, AdditionPromotes) {
    // Null adopts the other operand's kind, and two nulls give the text "null". Text joins instead
    // of adding, so "12" and 3 make "123". Integer sums wrap in the result's kind: 200 + 100 is
    // 300, less 256 is 44.
    struct Case {
        Value a, b, sum;
    } cases[] = {
        {Value(), Value((short)7), Value((short)7)},
        {Value((unsigned char)200), Value((signed char)100), Value((unsigned char)44)},
        {Value(1), Value((unsigned short)2), Value(3)},
        {Value(1u), Value(2LL), Value(3LL)},
        {Value("12"), Value(3), Value("123")},
        {Value(), Value(), Value("null")},
        {Value(false), Value(), Value(false)},
        {Value(1.5f), Value(1), Value(2.5f)},
        {Value(1.5f), Value(1.0), Value(2.5)},
        {Value(std::numeric_limits<int>::max()), Value(1), Value(std::numeric_limits<int>::min())},
    };
    for (const auto& c : cases) {
        Value sum = c.a + c.b;
        EXPECT_EQ(c.sum, sum) << c.a.cast_value<std::string>() << "+"
                              << c.b.cast_value<std::string>();
    }
    // Null is no target of its own: casting to it yields text.
    EXPECT_EQ(Value::STRING, cast_to(Value(1), Value::NULL_VALUE).type());
    EXPECT_EQ(Value((unsigned short)65535), cast_to(Value(-1), Value::UINT16));
}

// Copies and assignments between every pair of kinds, texts long enough to live apart from
// the value among them: each ends equal to its source, and the source stays as it was.
TEST(ValueTest, CopiesAndAssignmentsBetweenKinds) {
    const std::string longText(40, 'x');
    const Value kinds[] = {Value(),          Value(true),       Value((signed char)-3),
                           Value((unsigned char)200), Value((short)-300), Value(65535u),
                           Value(-70000),    Value(1LL << 40),  Value(~0ULL),
                           Value(1.5f),      Value(-2.25),      Value("short"),
                           Value(longText)};
    for (const Value& from : kinds) {
        const std::string text = from.cast_value<std::string>();
        Value copied(from);
        EXPECT_EQ(from, copied) << text;
        for (const Value& to : kinds) {
            // A fresh copy of the target kind each round makes the assignment replace a live value
            // of that kind.
            Value assigned = to;
            assigned = from;
            EXPECT_EQ(from, assigned) << text;
            EXPECT_EQ(text, assigned.cast_value<std::string>());
            Value moved = to;
            // The move takes from a copy, because a moved-from value need not keep its content and
            // the source is compared again later.
            Value source = from;
            moved = std::move(source);
            EXPECT_EQ(from, moved) << text;
        }
        Value self = from;
        const Value& alias = self;
        // An assignment that dropped its old content before copying would destroy its own source
        // here, the long text above all.
        self = alias;
        EXPECT_EQ(from, self) << text;
        EXPECT_EQ(text, from.cast_value<std::string>());
    }
    // Wrapping a Value in a Value does not nest it: the inner text is reached directly, and an
    // inner int is still no text.
    EXPECT_EQ(longText, Value(Value(longText)).get_str());
    EXPECT_THROW(Value(Value(5)).get_str(), boost::bad_get);
}
