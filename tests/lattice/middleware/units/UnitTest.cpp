/*
 * Tests unit conversion, its refusals, and the mapping between units and their symbols and names.
 * A unit is identified by a pair of small indices, one for the quantity and one for the unit
 * within it. Three parameterised suites feed tables of cases through the checked conversion and
 * the symbol parser, and the plain tests cover the unchecked conversions and the round trip from
 * unit to symbol and back. Outputs are preset to values that no successful call in the tables
 * produces, so an output that was wrongly written, or wrongly left alone, shows up.
 */
#include "lattice/middleware/units/Unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace quantity;

struct ConversionCase {
    unit::Info from;
    unit::Info to;
    float value;
    float expected;
};

// Lets the test framework print a case by its content. The indices are cast to int because they
// are byte-sized and would otherwise be printed as characters.
std::ostream& operator<<(std::ostream& os, const ConversionCase& c) {
    return os << int(c.from.quantity) << "/" << int(c.from.unit) << " -> " << int(c.to.quantity)
              << "/" << int(c.to.unit) << " of " << c.value;
}

constexpr float kPi = 3.14159265f;

class UnitConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(UnitConversionTest, ConvertsInSinglePrecision) {
    const ConversionCase& c = GetParam();
    // No case expects this value, so a conversion that reports success without writing its output
    // fails.
    float out = -12345.0f;
    ASSERT_TRUE(unit::tryConvert(c.from, c.to, c.value, out));
    // Allows a difference of 4 units in the last place, since the factors are rounded to single
    // precision.
    EXPECT_FLOAT_EQ(c.expected, out);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, UnitConversionTest,
    ::testing::Values(
        ConversionCase{{DISTANCE, distance::KILO_METER}, {DISTANCE, distance::METER}, 10, 10000},
        ConversionCase{{DISTANCE, distance::MILE}, {DISTANCE, distance::METER}, 1, 1609.355f},
        ConversionCase{{DISTANCE, distance::METER}, {DISTANCE, distance::FOOT}, 3.048f, 10},
        ConversionCase{
            {DISTANCE, distance::KILO_FOOT}, {DISTANCE, distance::YARD}, 0.9144f, 304.8f},
        ConversionCase{
            {DISTANCE, distance::NAUTICAL_MILE}, {DISTANCE, distance::CENTI_METER}, 1, 185200},
        ConversionCase{{NUMERIC, numeric::PERCENT}, {NUMERIC, numeric::SCALAR}, 100, 1},
        ConversionCase{{ENERGY, energy::KCAL}, {ENERGY, energy::JOULE}, 1, 4183.9956f},
        ConversionCase{
            {FREQUENCY, frequency::BEAT_PER_MINUTE}, {FREQUENCY, frequency::HERTZ}, 90, 1.5f},
        ConversionCase{{TIME, time::HOUR}, {TIME, time::MINUTE}, 2, 120},
        ConversionCase{{TIME, time::MICROSECOND}, {TIME, time::MILLISECOND}, 1500, 1.5f},
        ConversionCase{{ELECTRIC_CHARGE, electric_charge::MILLIAMPEREHOUR},
                       {ELECTRIC_CHARGE, electric_charge::COULOMB},
                       1000,
                       3600},
        ConversionCase{{PRESSURE, pressure::BAR}, {PRESSURE, pressure::HPASCAL}, 1, 1000},
        ConversionCase{{MASS, mass::POUND}, {MASS, mass::KILOGRAM}, 100, 45.359236f},
        ConversionCase{{ACCELERATION, acceleration::GRAVITY_OF_EARTH},
                       {ACCELERATION, acceleration::METERS_PER_SECOND_SQUARED},
                       2,
                       19.6133f},
        // Speed to pace and back invert; speed to speed and pace to pace scale.
        ConversionCase{
            {SPEED, speed::METERS_PER_SECOND}, {SPEED, speed::SECONDS_PER_KILOMETER}, 5, 200},
        ConversionCase{
            {SPEED, speed::SECONDS_PER_KILOMETER}, {SPEED, speed::METERS_PER_SECOND}, 200, 5},
        ConversionCase{
            {SPEED, speed::KILOMETERS_PER_HOUR}, {SPEED, speed::SECONDS_PER_KILOMETER}, 12, 300},
        ConversionCase{
            {SPEED, speed::KILOMETERS_PER_HOUR}, {SPEED, speed::METERS_PER_SECOND}, 36, 10},
        ConversionCase{
            {SPEED, speed::SECONDS_PER_KILOMETER}, {SPEED, speed::SECONDS_PER_100_METERS}, 300, 30},
        ConversionCase{
            {TEMPERATURE, temperature::KELVIN}, {TEMPERATURE, temperature::CELSIUS}, 300, 26.85f},
        ConversionCase{{TEMPERATURE, temperature::FAHRENHEIT},
                       {TEMPERATURE, temperature::KELVIN},
                       212,
                       373.15f},
        ConversionCase{
            {TEMPERATURE, temperature::CELSIUS}, {TEMPERATURE, temperature::FAHRENHEIT}, 100, 212},
        ConversionCase{{TEMPERATURE, temperature::KELVIN},
                       {TEMPERATURE, temperature::FAHRENHEIT},
                       273.15f,
                       32},
        ConversionCase{
            {TEMPERATURE, temperature::CELSIUS}, {TEMPERATURE, temperature::KELVIN}, -273.15f, 0},
        ConversionCase{
            {TEMPERATURE, temperature::FAHRENHEIT}, {TEMPERATURE, temperature::CELSIUS}, -40, -40},
        ConversionCase{{ANGLE, angle::RADIAN}, {ANGLE, angle::DEGREE}, kPi, 180},
        ConversionCase{{ANGLE, angle::DEGREE}, {ANGLE, angle::RADIAN}, 180, kPi},
        ConversionCase{{ANGLE, angle::RADIAN}, {ANGLE, angle::MIL}, kPi, 3200},
        ConversionCase{{ANGLE, angle::DEGREE}, {ANGLE, angle::MIL}, 360, 6400},
        ConversionCase{{ANGLE, angle::MIL}, {ANGLE, angle::DEGREE}, 1600, 90},
        ConversionCase{{ANGLE, angle::MIL}, {ANGLE, angle::RADIAN}, 3200, kPi},
        ConversionCase{{ANGULAR_VELOCITY, angular_velocity::DEGREES_PER_SECOND},
                       {ANGULAR_VELOCITY, angular_velocity::RADIANS_PER_SECOND},
                       180,
                       kPi},
        ConversionCase{{ANGULAR_VELOCITY, angular_velocity::RADIANS_PER_SECOND},
                       {ANGULAR_VELOCITY, angular_velocity::DEGREES_PER_SECOND},
                       kPi,
                       180},
        // The same unit, and the single-unit quantities, leave the value as it is.
        ConversionCase{{DISTANCE, distance::YARD}, {DISTANCE, distance::YARD}, 7.25f, 7.25f},
        ConversionCase{
            {TEMPERATURE, temperature::CELSIUS}, {TEMPERATURE, temperature::CELSIUS}, 21.5f, 21.5f},
        ConversionCase{{FORCE, force::NEWTON}, {FORCE, force::NEWTON}, 3, 3},
        ConversionCase{{LIGHTING, lighting::LUX}, {LIGHTING, lighting::LUX}, 3, 3},
        ConversionCase{{POWER, power::WATT}, {POWER, power::WATT}, 3, 3}));

// The text in what names the case in the test listing and in failure messages.
struct RefusalCase {
    const char* what;
    unit::Info from;
    unit::Info to;
    float value;
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.what; }

class UnitRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnitRefusalTest, RefusesAndLeavesTheOutputAlone) {
    const RefusalCase& c = GetParam();
    float out = -12345.0f;
    EXPECT_FALSE(unit::tryConvert(c.from, c.to, c.value, out)) << c.what;
    // An exact comparison is right here, because a refused conversion must not write to the output
    // at all.
    EXPECT_EQ(-12345.0f, out) << c.what;
}

// Index 8 is no distance unit and 19 is no quantity. The pair {19, 0} is refused even though
// source and target are equal, so the range check applies to equal pairs too. The last two rows
// cross between pace and speed, where a value of zero would be a divisor.
INSTANTIATE_TEST_SUITE_P(
    Limits, UnitRefusalTest,
    ::testing::Values(
        RefusalCase{"other quantity", {DISTANCE, distance::METER}, {TIME, time::SECOND}, 1},
        RefusalCase{"unit out of range", {DISTANCE, 8}, {DISTANCE, distance::METER}, 1},
        RefusalCase{"target out of range", {DISTANCE, distance::METER}, {DISTANCE, 8}, 1},
        RefusalCase{"quantity out of range", {19, 0}, {19, 0}, 1},
        RefusalCase{"single-unit quantity", {FORCE, 0}, {FORCE, 1}, 1},
        RefusalCase{"temperature unit out of range", {TEMPERATURE, 3}, {TEMPERATURE, 0}, 1},
        RefusalCase{"angle unit out of range", {ANGLE, 0}, {ANGLE, 3}, 1},
        RefusalCase{"zero pace to speed",
                    {SPEED, speed::SECONDS_PER_KILOMETER},
                    {SPEED, speed::METERS_PER_SECOND},
                    0},
        RefusalCase{
            "zero speed to pace", {SPEED, speed::KNOTS}, {SPEED, speed::SECONDS_PER_MILE}, 0}));

// convert() reports no errors. A zero pace turns into infinity, and an index outside the table
// hands the value back unchanged, so 5 stays 5; callers who need to know have to use tryConvert().
TEST(UnitTest, ConvertWithoutChecksDividesByZeroAndIgnoresBadIndices) {
    EXPECT_EQ(std::numeric_limits<float>::infinity(),
              unit::convert<SPEED>(speed::SECONDS_PER_KILOMETER, speed::METERS_PER_SECOND, 0));
    EXPECT_EQ(5.0f, unit::convert<DISTANCE>(8, distance::METER, 5));
    EXPECT_EQ(5.0f, unit::convert<TEMPERATURE>(temperature::KELVIN, 3, 5));
    EXPECT_EQ(5.0f, unit::convert<FORCE>(0, 1, 5));
    // Zero between two speeds is no division.
    float out = 1;
    EXPECT_TRUE(unit::tryConvert({SPEED, speed::KNOTS}, {SPEED, speed::METERS_PER_SECOND}, 0, out));
    EXPECT_EQ(0.0f, out);
}

TEST(UnitTest, GenericConvertFormsTheFactorQuotientFirst) {
    // The argument 2 after the table is its length, so the valid indices are 0 and 1.
    const float factors[] = {1.0f, 3.0f};
    // The comparison is exact, so the order of operations matters: 1/3 is formed and rounded
    // first, then multiplied by 10. Multiplying first could round differently.
    EXPECT_EQ(10.0f * (1.0f / 3.0f), unit::convert(factors, 2, 0, 1, 10.0f, false));
    // The last argument asks for the inverse: 1 / (1 * 3 * 10), or 1/30.
    EXPECT_EQ(1.0f / (1.0f * 3.0f * 10.0f), unit::convert(factors, 2, 0, 1, 10.0f, true));
    // Equal indices return the value even when inversion is asked for.
    EXPECT_EQ(10.0f, unit::convert(factors, 2, 1, 1, 10.0f, true));
    // Target index 2 lies just past the table, so the value comes back as it was.
    EXPECT_EQ(10.0f, unit::convert(factors, 2, 0, 2, 10.0f, false));
}

// For a refused text, expected holds the preset bytes and not a unit.
struct ParseCase {
    const char* text;
    bool accepted;
    unit::Info expected;
};

// The null case needs its own text, since streaming a null character pointer is undefined.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << '"' << (c.text ? c.text : "(null)") << '"';
}

class UnitParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UnitParseTest, ParsesSymbolsAndLongNames) {
    const ParseCase& c = GetParam();
    // The preset 0xEE pair must survive a refused parse.
    unit::Info info{0xEE, 0xEE};
    EXPECT_EQ(c.accepted, unit::parseSymbol(c.text, info)) << (c.text ? c.text : "(null)");
    EXPECT_EQ(c.expected, info) << (c.text ? c.text : "(null)");
}

// Matching is exact, including case and spaces: "KM/H" and "km " are refused. Single letters can
// mislead, as "C" is coulomb and "g" is the gravity of earth. The degree sign is its two UTF-8
// bytes, kept in a separate literal because the C after it is a hex digit and would be read as
// part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Symbols, UnitParseTest,
    ::testing::Values(
        ParseCase{"km/h", true, {SPEED, speed::KILOMETERS_PER_HOUR}},
        ParseCase{"kilometers per hour", true, {SPEED, speed::KILOMETERS_PER_HOUR}},
        ParseCase{"KM/H", false, {0xEE, 0xEE}}, ParseCase{"", true, {NUMERIC, numeric::SCALAR}},
        ParseCase{"\xC2\xB0"
                  "C",
                  true,
                  {TEMPERATURE, temperature::CELSIUS}},
        ParseCase{"C", true, {ELECTRIC_CHARGE, electric_charge::COULOMB}},
        ParseCase{"m", true, {DISTANCE, distance::METER}},
        ParseCase{"g", true, {ACCELERATION, acceleration::GRAVITY_OF_EARTH}},
        ParseCase{"s/100yd", true, {SPEED, speed::SECONDS_PER_100_YARDS}},
        ParseCase{"Revolutions per minute", true, {FREQUENCY, frequency::REVOLUTION_PER_MINUTE}},
        ParseCase{"in HG", true, {PRESSURE, pressure::INHG}}, ParseCase{"km ", false, {0xEE, 0xEE}},
        ParseCase{nullptr, false, {0xEE, 0xEE}}));

TEST(UnitTest, EverySymbolReadsBackAsItsOwnUnitAndHasAName) {
    for (uint8_t q = 0; q < kQuantityCount; ++q) {
        // There is no upper bound: the loop ends at the first index without a symbol, so the units
        // of a quantity must be numbered from 0 without gaps. The check on u makes sure that each
        // quantity has at least one.
        for (uint8_t u = 0;; ++u) {
            const char* symbol = nullptr;
            if (!unit::toSymbol(unit::Info{q, u}, symbol)) {
                EXPECT_STREQ("", unit::toString(unit::Info{q, u}));
                EXPECT_GT(u, 0);
                break;
            }
            unit::Info parsed{};
            ASSERT_TRUE(unit::parseSymbol(symbol, parsed)) << symbol;
            // Getting the same pair back also proves that no two units share a symbol, as the
            // parser could return just one of them.
            EXPECT_EQ((unit::Info{q, u}), parsed) << symbol;
            const std::string name = unit::toString(unit::Info{q, u});
            // Searching backwards from position 0 can match at the start alone, which makes this a
            // prefix test.
            EXPECT_EQ(0u, name.rfind("quantity::", 0)) << name;
        }
    }
}

TEST(UnitTest, SymbolsAndNames) {
    const char* symbol = nullptr;
    ASSERT_TRUE(unit::toSymbol(unit::kDefaultInfo, symbol));
    EXPECT_STREQ("1", symbol);
    ASSERT_TRUE(unit::toSymbol<TEMPERATURE>(temperature::FAHRENHEIT, symbol));
    EXPECT_STREQ(
        "\xC2\xB0"
        "F",
        symbol);
    // Cleared so that the check after the two refused calls shows that neither wrote to it.
    symbol = nullptr;
    EXPECT_FALSE(unit::toSymbol<DISTANCE>(8, symbol));
    EXPECT_FALSE(unit::toSymbol(unit::Info{19, 0}, symbol));
    EXPECT_EQ(nullptr, symbol);

    EXPECT_STREQ("quantity::FORCE, quantity::force::NEWTON", unit::toString(unit::Info{FORCE, 0}));
    EXPECT_STREQ("quantity::DISTANCE, quantity::distance::KILO_METER",
                 unit::toString<DISTANCE>(distance::KILO_METER));
    EXPECT_STREQ("", unit::toString<DISTANCE>(8));
    EXPECT_STREQ("", unit::toString(unit::Info{19, 0}));
}

TEST(UnitTest, InfoComparesBothBytes) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((unit::Info{12, 0}), unit::kDefaultInfo);
    EXPECT_NE((unit::Info{12, 1}), unit::kDefaultInfo);
    EXPECT_NE((unit::Info{11, 0}), unit::kDefaultInfo);
}

}  // namespace
