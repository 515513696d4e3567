/*
 * Checks unit name lookup, canonical names, internal units and numeric conversion against tables
 * written out by hand. The name table serves both directions: a spelling must give its type
 * number, and the first spelling listed for a type is the one the type must be written back as.
 * The conversion table holds each conversion as a list of arithmetic steps, which the tests replay
 * and compare exactly with Convert, while unit pairs absent from it must throw. Units stand as
 * plain integers cast to UnitType, so the tables also pin the numeric values of the enumerators.
 */
#include "legacy/model/base/Unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "core/common/VellumException.h"

namespace {

using namespace Unit;

// Works on a copy. The cast to unsigned char matters because toupper and tolower are undefined for
// negative values other than EOF, which a plain char above 0x7F can be.
std::string withCase(const std::string& name, int (*change)(int)) {
    std::string out = name;
    for (char& c : out) c = static_cast<char>(change(static_cast<unsigned char>(c)));
    return out;
}

struct NameCase {
    const char* name;
    int type;
};

// Order matters within a type: the first row of a type is its canonical name. Type 1 is therefore
// written as "meter", while "meters" and "m" are accepted on input only. The order between
// different types is free.
const NameCase kNames[] = {
    {"meter", 1},
    {"meters", 1},
    {"m", 1},
    {"cm", 2},
    {"centimeter", 2},
    {"centimeters", 2},
    {"yd", 3},
    {"yard", 3},
    {"yards", 3},
    {"celsius", 4},
    {"celsius/10", 5},
    {"kelvin", 6},
    {"meterpersec", 7},
    {"m/s", 7},
    {"kmh", 8},
    {"km/h", 8},
    {"kph", 8},
    {"kp/h", 8},
    {"cm/s", 10},
    {"rpm", 11},
    {"bpm", 12},
    {"hz", 13},
    {"hertz", 13},
    {"rad", 14},
    {"radian", 14},
    {"radians", 14},
    {"deg", 15},
    {"degree", 15},
    {"degrees", 15},
    {"coord", 17},
    {"coordinate", 17},
    {"hpa", 18},
    {"dapa", 19},
    {"pa", 20},
    {"min", 21},
    {"minute", 21},
    {"minutes", 21},
    {"s", 22},
    {"sec", 22},
    {"second", 22},
    {"seconds", 22},
    {"tenths", 23},
    {"ms", 24},
    {"msec", 24},
    {"millisec", 24},
    {"millisecs", 24},
    {"millisecond", 24},
    {"milliseconds", 24},
    {"kcal", 25},
    {"kilocalorie", 25},
    {"kilocalories", 25},
    {"J", 26},
    {"joule", 26},
    {"w", 27},
    {"watt", 27},
    {"hcal/min", 28},
    {"wh", 29},
    {"watthour", 29},
    {"kg", 30},
    {"kilogram", 30},
    {"kilograms", 30},
    {"g10th", 31},
    {"g", 32},
    {"gram", 32},
    {"grams", 32},
    {"float coeff", 33},
    {"u16 coeff", 34},
    {"percent", 36},
    {"activity level", 37},
    {"fitness level", 38},
    {"mV", 41},
    {"V", 40},
    {"kcal/min", 39},
    {"ft", 42},
    {"feet", 42},
    {"value", 43},
    {"lux", 44},
    {"mA", 45},
    {"mbar", 47},
    {"bar", 46},
    {"A", 48},
    {"amp", 48},
    {"amps", 48},
    {"amperes", 48},
    {"gauss", 50},
    {"mgauss", 49},
    {"tesla", 51},
    {"T", 51},
    {"atm", 52},
};

TEST(UnitTest, EveryNameInAnyAsciiCase) {
    // ASSERT stops the test here, so a row lost or added by accident is noticed even when the
    // remaining rows all pass. Change the number together with the table.
    ASSERT_EQ(89u, std::size(kNames));
    for (const NameCase& c : kNames) {
        EXPECT_EQ(c.type, TypeFromString(c.name)) << c.name;
        EXPECT_EQ(c.type, TypeFromString(withCase(c.name, ::toupper))) << c.name;
        EXPECT_EQ(c.type, TypeFromString(withCase(c.name, ::tolower))) << c.name;
    }
    // Near misses: the lookup neither trims blanks nor accepts the beginning of a name, so
    // "celsius/1" must not match "celsius/10". The last entry is a two-byte non-ASCII character.
    for (const char* notAName : {"", "meters ", " m", "celsius/1", "kilometer", "\xC3\xA9"})
        EXPECT_EQ(None, TypeFromString(notAName)) << notAName;
}

TEST(UnitTest, CanonicalNamesAreTheFirstOfEachUnit) {
    std::set<int> seen;
    for (const NameCase& c : kNames) {
        // insert reports false for a type already seen, so later spellings are skipped and only
        // the first row of each type is compared.
        if (!seen.insert(c.type).second) continue;
        EXPECT_EQ(c.name, StringFromType(static_cast<UnitType>(c.type))) << c.type;
    }
    EXPECT_EQ("kmh", StringFromType(KilometerPerHour));
    // 9, 16 and 35 lie inside the range of units and take part in conversions, but have no row in
    // the name table. 53, -1 and 1000 lie outside the range and must not index past a table.
    for (int noName : {0, 9, 16, 35, 53, -1, 1000})
        EXPECT_EQ("invalid", StringFromType(static_cast<UnitType>(noName))) << noName;
}

TEST(UnitTest, InternalUnits) {
    // The index is the unit and the value is its internal unit. For example internal[2] and
    // internal[42] are both 1, so centimeters and feet are held as meters, while internal[52] is
    // 52, a unit that is its own internal one.
    const int internal[53] = {0,  1,  1,  1,  6,  6,  6,  7,  7,  7,  7,  13, 13, 13,
                              14, 14, 14, 14, 20, 20, 20, 22, 22, 22, 22, 26, 26, 27,
                              27, 26, 30, 30, 30, 33, 33, 33, 33, 37, 37, 27, 40, 40,
                              1,  43, 44, 48, 20, 20, 48, 51, 51, 51, 52};
    for (int u = 0; u < 53; ++u)
        EXPECT_EQ(internal[u], InternalTypeForUnit(static_cast<UnitType>(u))) << u;
    // A number outside 0 to 52 comes back unchanged, so 99 gives 99 instead of an error.
    for (int outside : {-1, 53, 99})
        EXPECT_EQ(outside, InternalTypeForUnit(static_cast<UnitType>(outside)));
}

// The conversion table written out again, independently of the code: steps apply left to right.
struct Row {
    // The target comes first, as in the arguments of Convert: {1, 2, ...} turns a value in unit 2
    // into unit 1.
    int target, source;
    // An empty list stands for a conversion that leaves the number as it is, as between 11 and 12.
    // That is still a row, unlike a pair that must throw.
    std::vector<std::pair<char, double>> steps;
};

// Has to be the same double as the value Convert works with, because the results are compared
// without tolerance.
constexpr double kPi = 3.14159265358979323846;

// Built on the first call and then shared by reference. Steps are kept apart instead of being
// folded into one factor, since dividing by 180 and then multiplying by pi can round differently
// from one multiplication by pi/180.
const std::vector<Row>& conversionRows() {
    static const std::vector<Row> rows = {
        {1, 2, {{'/', 100}}},
        {2, 1, {{'*', 100}}},
        {1, 3, {{'*', 0.9144}}},
        {3, 1, {{'/', 0.9144}}},
        {42, 1, {{'*', 3.2808}}},
        {42, 2, {{'/', 100}, {'*', 3.2808}}},
        {2, 42, {{'/', 3.2808}, {'*', 100}}},
        {1, 42, {{'/', 3.2808}}},
        {4, 6, {{'+', -273.15}}},
        {6, 4, {{'+', 273.15}}},
        {6, 5, {{'*', 0.1}, {'+', 273.15}}},
        {7, 8, {{'/', 3.6}}},
        {7, 9, {{'*', 0.01}, {'/', 3.6}}},
        {7, 10, {{'/', 100}}},
        {8, 7, {{'*', 3.6}}},
        {9, 7, {{'*', 3.6}, {'*', 100}}},
        {11, 12, {}},
        {12, 11, {}},
        {12, 13, {{'*', 60}}},
        {11, 13, {{'*', 60}}},
        {13, 12, {{'/', 60}}},
        {13, 11, {{'/', 60}}},
        {14, 17, {{'/', 180}, {'*', kPi}}},
        {14, 15, {{'/', 180}, {'*', kPi}}},
        {14, 16, {{'*', 0.0000001}, {'/', 180}, {'*', kPi}}},
        {15, 14, {{'/', kPi}, {'*', 180}}},
        {17, 14, {{'/', kPi}, {'*', 180}}},
        {15, 17, {}},
        {16, 14, {{'/', kPi}, {'*', 180}, {'*', 10000000}}},
        {18, 20, {{'/', 100}}},
        {20, 18, {{'*', 100}}},
        {19, 20, {{'/', 10}}},
        {20, 19, {{'*', 10}}},
        {46, 47, {{'/', 1000}}},
        {47, 46, {{'*', 1000}}},
        {47, 20, {{'/', 100000}, {'*', 1000}}},
        {46, 20, {{'/', 100000}}},
        {20, 46, {{'*', 100000}}},
        {20, 47, {{'/', 1000}, {'*', 100000}}},
        {52, 46, {{'/', 1.01325}}},
        {52, 20, {{'/', 100000}, {'/', 1.01325}}},
        {20, 52, {{'*', 1.01325}, {'*', 100000}}},
        {22, 24, {{'/', 1000}}},
        {22, 21, {{'*', 60}}},
        {21, 22, {{'/', 60}}},
        {24, 22, {{'*', 1000}}},
        {22, 23, {{'*', 0.1}}},
        {23, 22, {{'*', 10}}},
        {26, 25, {{'*', 4186.8}}},
        {25, 26, {{'/', 4186.8}}},
        {26, 29, {{'*', 3600}}},
        {29, 26, {{'/', 3600}}},
        {27, 28, {{'*', 6.978}}},
        {39, 27, {{'/', 69.78}}},
        {27, 39, {{'*', 69.78}}},
        {30, 32, {{'/', 1000}}},
        {30, 31, {{'*', 10}, {'/', 1000}}},
        {32, 30, {{'*', 1000}}},
        {32, 31, {{'*', 10}}},
        {31, 30, {{'*', 1000}, {'/', 10}}},
        {31, 32, {{'/', 10}}},
        {33, 34, {{'/', 10000}}},
        {34, 33, {{'*', 10000}}},
        {33, 35, {{'*', 0.1}}},
        {33, 36, {{'*', 0.01}}},
        {36, 33, {{'*', 100}}},
        {35, 33, {{'*', 10}}},
        {37, 38, {{'*', 0.1}}},
        {38, 37, {{'*', 10}}},
        {41, 40, {{'*', 1000}}},
        {40, 41, {{'/', 1000}}},
        {45, 48, {{'*', 1000}}},
        {48, 45, {{'/', 1000}}},
        {49, 50, {{'*', 1000}}},
        {50, 49, {{'/', 1000}}},
        {49, 51, {{'*', 10000}, {'*', 1000}}},
        {50, 51, {{'*', 10000}}},
        {51, 50, {{'/', 10000}}},
        {51, 49, {{'/', 1000}, {'/', 10000}}},
    };
    return rows;
}

// Each step works on the result of the one before. For the row {6, 5} and 215 that is 215 * 0.1 =
// 21.5, then 21.5 + 273.15 = 294.65. A subtraction is written as '+' with a negative operand.
double applySteps(const Row& row, double v) {
    for (const auto& [op, operand] : row.steps) {
        if (op == '*') v *= operand;
        if (op == '/') v /= operand;
        if (op == '+') v += operand;
    }
    return v;
}

TEST(UnitTest, EveryConversionRowAppliesItsStepsInOrder) {
    ASSERT_EQ(79u, conversionRows().size());
    for (const Row& row : conversionRows()) {
        // Zero exposes an offset on its own, such as -273.15 for 4 <- 6, and one exposes the
        // factor. The others add a negative and a large fractional value, where rounding shows.
        for (double v : {0.0, 1.0, 215.0, -3.75, 123456.789}) {
            // Exact: the order of the steps decides the last bits.
            EXPECT_EQ(applySteps(row, v), Convert(static_cast<UnitType>(row.target),
                                                  static_cast<UnitType>(row.source), v))
                << row.target << " <- " << row.source << " of " << v;
        }
    }
}

TEST(UnitTest, PairsWithoutARowThrowAndEqualUnitsPassThrough) {
    std::set<std::pair<int, int>> pairs;
    for (const Row& row : conversionRows()) pairs.insert({row.target, row.source});
    // A set drops duplicates, so as many pairs as rows means that no pair of target and source is
    // listed twice.
    ASSERT_EQ(79u, pairs.size());
    // Covers all 53 * 53 = 2809 pairs: 53 of equal units, 79 with a row, and 2677 that must throw.
    for (int target = 0; target <= 52; ++target) {
        for (int source = 0; source <= 52; ++source) {
            auto t = static_cast<UnitType>(target), s = static_cast<UnitType>(source);
            if (target == source) {
                // Needs no row, so it holds for every number in the range, including 0.
                EXPECT_EQ(7.25, Convert(t, s, 7.25));
            } else if (!pairs.count({target, source})) {
                try {
                    Convert(t, s, 1.0);
                    // Reached only when Convert returns normally. The failure is not fatal, so one
                    // run reports every pair that converts unexpectedly.
                    ADD_FAILURE() << target << " <- " << source << " converted";
                } catch (const VellumException& e) {
                    EXPECT_STREQ("no valid conversion between units", e.what());
                    EXPECT_EQ(0, e.code());
                }
            }
        }
    }
}

TEST(UnitTest, ConversionsOfTheDocumentedExamples) {
    EXPECT_DOUBLE_EQ(2.5, Convert(Meter, Centimeter, 250));
    EXPECT_DOUBLE_EQ(294.65, Convert(Kelvin, DeciCelsius, 215));
    EXPECT_EQ(80, Convert(Bpm, Rpm, 80));
    // There are rows for 6 <- 5 and 4 <- 6, but none for 4 <- 5. Convert does not chain two rows
    // through Kelvin, so the direct request throws.
    EXPECT_THROW(Convert(Celsius, DeciCelsius, 215), VellumException);
    EXPECT_EQ(5.5, Convert(Lux, Lux, 5.5));
}

}  // namespace
