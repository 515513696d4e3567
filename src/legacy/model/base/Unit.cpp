/*
 * Translates unit names to unit numbers and back, and converts values between units, all by
 * searching or indexing constant tables. Names are matched in kNames, base units are looked up in
 * kInternal by the unit's number, and Convert applies the steps of the one kConversions row that
 * fits the pair. Conversions are not chained through a third unit, so a new unit needs a row for
 * each direction and partner it is to support. The tables are read-only and the functions keep no
 * state between calls.
 */
#include "legacy/model/base/Unit.h"

#include <algorithm>
#include <iterator>

#include "core/common/VellumException.h"

namespace Unit {

namespace {

// Several rows may share a type, which makes the extra names aliases: "kph" is read as
// KilometerPerHour, but that unit is written as "kmh", its first row.
struct NameRow {
    const char* name;
    UnitType type;
};

// Matched in this order; the first name of each unit is its canonical name.
const NameRow kNames[] = {
    {"meter", Meter},
    {"meters", Meter},
    {"m", Meter},
    {"cm", Centimeter},
    {"centimeter", Centimeter},
    {"centimeters", Centimeter},
    {"yd", Yard},
    {"yard", Yard},
    {"yards", Yard},
    {"celsius", Celsius},
    {"celsius/10", DeciCelsius},
    {"kelvin", Kelvin},
    {"meterpersec", MeterPerSecond},
    {"m/s", MeterPerSecond},
    {"kmh", KilometerPerHour},
    {"km/h", KilometerPerHour},
    {"kph", KilometerPerHour},
    {"kp/h", KilometerPerHour},
    {"cm/s", CentimeterPerSecond},
    {"rpm", Rpm},
    {"bpm", Bpm},
    {"hz", Hertz},
    {"hertz", Hertz},
    {"rad", Radian},
    {"radian", Radian},
    {"radians", Radian},
    {"deg", Degree},
    {"degree", Degree},
    {"degrees", Degree},
    {"coord", Coordinate},
    {"coordinate", Coordinate},
    {"hpa", HectoPascal},
    {"dapa", DecaPascal},
    {"pa", Pascal},
    {"min", Minute},
    {"minute", Minute},
    {"minutes", Minute},
    {"s", Second},
    {"sec", Second},
    {"second", Second},
    {"seconds", Second},
    {"tenths", Tenths},
    {"ms", Millisecond},
    {"msec", Millisecond},
    {"millisec", Millisecond},
    {"millisecs", Millisecond},
    {"millisecond", Millisecond},
    {"milliseconds", Millisecond},
    {"kcal", KiloCalorie},
    {"kilocalorie", KiloCalorie},
    {"kilocalories", KiloCalorie},
    {"J", Joule},
    {"joule", Joule},
    {"w", Watt},
    {"watt", Watt},
    {"hcal/min", HectoCaloriePerMinute},
    {"wh", WattHour},
    {"watthour", WattHour},
    {"kg", Kilogram},
    {"kilogram", Kilogram},
    {"kilograms", Kilogram},
    {"g10th", Gram10th},
    {"g", Gram},
    {"gram", Gram},
    {"grams", Gram},
    {"float coeff", FloatCoeff},
    {"u16 coeff", U16Coeff},
    {"percent", Percent},
    {"activity level", ActivityLevel},
    {"fitness level", FitnessLevel},
    {"mV", MilliVolt},
    {"V", Volt},
    {"kcal/min", KiloCaloriePerMinute},
    {"ft", Foot},
    {"feet", Foot},
    {"value", Value},
    {"lux", Lux},
    {"mA", MilliAmpere},
    {"mbar", MilliBar},
    {"bar", Bar},
    {"A", Ampere},
    {"amp", Ampere},
    {"amps", Ampere},
    {"amperes", Ampere},
    {"gauss", Gauss},
    {"mgauss", MilliGauss},
    {"tesla", Tesla},
    {"T", Tesla},
    {"atm", Atmosphere},
};

// Indexed by the number of the unit, so the entries must follow the order of UnitType. KiloCalorie
// is 25, and entry 25 is Joule. A base unit maps to itself, as Kelvin does at 6.
const UnitType kInternal[] = {
    None,           Meter,      Meter,          Meter,          Kelvin,
    Kelvin,         Kelvin,     MeterPerSecond, MeterPerSecond, MeterPerSecond,
    MeterPerSecond, Hertz,      Hertz,          Hertz,          Radian,
    Radian,         Radian,     Radian,         Pascal,         Pascal,
    Pascal,         Second,     Second,         Second,         Second,
    Joule,          Joule,      Watt,           Watt,           Joule,
    Kilogram,       Kilogram,   Kilogram,       FloatCoeff,     FloatCoeff,
    FloatCoeff,     FloatCoeff, ActivityLevel,  ActivityLevel,  Watt,
    Volt,           Volt,       Meter,          Value,          Lux,
    Ampere,         Pascal,     Pascal,         Ampere,         Tesla,
    Tesla,          Tesla,      Atmosphere,
};
// This catches a unit appended without an entry here. It compares only the count, so two entries
// in the wrong order still compile.
static_assert(std::size(kInternal) == Atmosphere + 1, "one internal unit per unit");

// One step of a conversion; the steps of a row apply in order.
struct Step {
    char op;  // '*', '/', '+', or 0 for no step
    // Not read when op is 0.
    double operand;
};

// The target stands before the source, in the same order as the arguments of Convert. Steps left
// out of a row are zero-filled, so their op is 0 and the conversion ends there.
struct ConversionRow {
    UnitType target;
    UnitType source;
    Step steps[3];
};

constexpr double kPi = 3.14159265358979323846;

// Each row serves one direction; the reverse needs its own row with inverse steps in the opposite
// order. For example 215 DeciCelsius becomes 21.5 after the factor and 294.65 Kelvin after the
// offset; swapping those steps would scale the offset too. Empty braces mean that the number stays
// the same, as between Rpm and Bpm. The power factors agree with each other: 10 hcal/min times
// 6.978 and 1 kcal/min times 69.78 both give 69.78 watts.
const ConversionRow kConversions[] = {
    // length
    {Meter, Centimeter, {{'/', 100}}},
    {Centimeter, Meter, {{'*', 100}}},
    {Meter, Yard, {{'*', 0.9144}}},
    {Yard, Meter, {{'/', 0.9144}}},
    {Foot, Meter, {{'*', 3.2808}}},
    {Foot, Centimeter, {{'/', 100}, {'*', 3.2808}}},
    {Centimeter, Foot, {{'/', 3.2808}, {'*', 100}}},
    {Meter, Foot, {{'/', 3.2808}}},
    // temperature
    {Celsius, Kelvin, {{'+', -273.15}}},
    {Kelvin, Celsius, {{'+', 273.15}}},
    {Kelvin, DeciCelsius, {{'*', 0.1}, {'+', 273.15}}},
    // speed
    {MeterPerSecond, KilometerPerHour, {{'/', 3.6}}},
    {MeterPerSecond, CentiKilometerPerHour, {{'*', 0.01}, {'/', 3.6}}},
    {MeterPerSecond, CentimeterPerSecond, {{'/', 100}}},
    {KilometerPerHour, MeterPerSecond, {{'*', 3.6}}},
    {CentiKilometerPerHour, MeterPerSecond, {{'*', 3.6}, {'*', 100}}},
    // rate
    {Rpm, Bpm, {}},
    {Bpm, Rpm, {}},
    {Bpm, Hertz, {{'*', 60}}},
    {Rpm, Hertz, {{'*', 60}}},
    {Hertz, Bpm, {{'/', 60}}},
    {Hertz, Rpm, {{'/', 60}}},
    // angle
    {Radian, Coordinate, {{'/', 180}, {'*', kPi}}},
    {Radian, Degree, {{'/', 180}, {'*', kPi}}},
    {Radian, DegreeE7, {{'*', 0.0000001}, {'/', 180}, {'*', kPi}}},
    {Degree, Radian, {{'/', kPi}, {'*', 180}}},
    {Coordinate, Radian, {{'/', kPi}, {'*', 180}}},
    {Degree, Coordinate, {}},
    {DegreeE7, Radian, {{'/', kPi}, {'*', 180}, {'*', 10000000}}},
    // pressure
    {HectoPascal, Pascal, {{'/', 100}}},
    {Pascal, HectoPascal, {{'*', 100}}},
    {DecaPascal, Pascal, {{'/', 10}}},
    {Pascal, DecaPascal, {{'*', 10}}},
    {Bar, MilliBar, {{'/', 1000}}},
    {MilliBar, Bar, {{'*', 1000}}},
    {MilliBar, Pascal, {{'/', 100000}, {'*', 1000}}},
    {Bar, Pascal, {{'/', 100000}}},
    {Pascal, Bar, {{'*', 100000}}},
    {Pascal, MilliBar, {{'/', 1000}, {'*', 100000}}},
    {Atmosphere, Bar, {{'/', 1.01325}}},
    {Atmosphere, Pascal, {{'/', 100000}, {'/', 1.01325}}},
    {Pascal, Atmosphere, {{'*', 1.01325}, {'*', 100000}}},
    // time
    {Second, Millisecond, {{'/', 1000}}},
    {Second, Minute, {{'*', 60}}},
    {Minute, Second, {{'/', 60}}},
    {Millisecond, Second, {{'*', 1000}}},
    {Second, Tenths, {{'*', 0.1}}},
    {Tenths, Second, {{'*', 10}}},
    // energy
    {Joule, KiloCalorie, {{'*', 4186.8}}},
    {KiloCalorie, Joule, {{'/', 4186.8}}},
    {Joule, WattHour, {{'*', 3600}}},
    {WattHour, Joule, {{'/', 3600}}},
    // power
    {Watt, HectoCaloriePerMinute, {{'*', 6.978}}},
    {KiloCaloriePerMinute, Watt, {{'/', 69.78}}},
    {Watt, KiloCaloriePerMinute, {{'*', 69.78}}},
    // mass
    {Kilogram, Gram, {{'/', 1000}}},
    {Kilogram, Gram10th, {{'*', 10}, {'/', 1000}}},
    {Gram, Kilogram, {{'*', 1000}}},
    {Gram, Gram10th, {{'*', 10}}},
    {Gram10th, Kilogram, {{'*', 1000}, {'/', 10}}},
    {Gram10th, Gram, {{'/', 10}}},
    // coefficient
    {FloatCoeff, U16Coeff, {{'/', 10000}}},
    {U16Coeff, FloatCoeff, {{'*', 10000}}},
    {FloatCoeff, Coeff10, {{'*', 0.1}}},
    {FloatCoeff, Percent, {{'*', 0.01}}},
    {Percent, FloatCoeff, {{'*', 100}}},
    {Coeff10, FloatCoeff, {{'*', 10}}},
    // level
    {ActivityLevel, FitnessLevel, {{'*', 0.1}}},
    {FitnessLevel, ActivityLevel, {{'*', 10}}},
    // electric
    {MilliVolt, Volt, {{'*', 1000}}},
    {Volt, MilliVolt, {{'/', 1000}}},
    {MilliAmpere, Ampere, {{'*', 1000}}},
    {Ampere, MilliAmpere, {{'/', 1000}}},
    // magnetic
    {MilliGauss, Gauss, {{'*', 1000}}},
    {Gauss, MilliGauss, {{'/', 1000}}},
    {MilliGauss, Tesla, {{'*', 10000}, {'*', 1000}}},
    {Gauss, Tesla, {{'*', 10000}}},
    {Tesla, Gauss, {{'/', 10000}}},
    {Tesla, MilliGauss, {{'/', 1000}, {'/', 10000}}},
};
// Adding or removing a row means changing this number too. A second row for the same pair would
// pass the check but have no effect, because Convert takes the first match.
static_assert(std::size(kConversions) == 79, "the conversion table has 79 rows");

// Only the letters A to Z are folded, whatever the locale; other bytes must be identical.
bool equalIgnoringAsciiCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        // Stops at the end of b before reading past it: "meters" against "meter" ends here at
        // index 5.
        if (b[i] == '\0') return false;
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    // When a runs out first, b must end at the same place, otherwise "m" would match "meter".
    return b[i] == '\0';
}

}  // namespace

// Because case is ignored, names that differ only in case cannot stand for different units: "MA"
// is read as "mA", and "M" as meter. An empty name matches no row and gives None.
UnitType TypeFromString(const std::string& name) {
    for (const NameRow& row : kNames)
        if (equalIgnoringAsciiCase(name, row.name)) return row.type;
    return None;
}

// None, CentiKilometerPerHour, DegreeE7 and Coeff10 have no row and give "invalid", which
// TypeFromString turns into None. These units therefore do not survive a round trip through their
// name.
std::string StringFromType(UnitType type) {
    for (const NameRow& row : kNames)
        if (row.type == type) return row.name;
    return "invalid";
}

UnitType InternalTypeForUnit(UnitType type) {
    // Keeps the index inside kInternal when a number outside the enum has been cast to UnitType.
    // None also returns here, unchanged.
    if (type < Meter || type > Atmosphere) return type;
    return kInternal[type];
}

double Convert(UnitType target, UnitType source, double value) {
    // Must come before the search: the table has no rows from a unit to itself, so Lux to Lux
    // would otherwise throw.
    if (target == source) return value;
    auto row = std::find_if(
        std::begin(kConversions), std::end(kConversions),
        [&](const ConversionRow& r) { return r.target == target && r.source == source; });
    // Two units of the same quantity can end here as well: Foot to Yard throws, although both
    // convert to and from Meter.
    if (row == std::end(kConversions))
        throw VellumException("no valid conversion between units", 0);
    // For 101325 Pascal to MilliBar, the division by 100000 gives 1.01325 and the multiplication
    // by 1000 gives 1013.25.
    for (const Step& step : row->steps) {
        switch (step.op) {
            case '*':
                value *= step.operand;
                break;
            case '/':
                value /= step.operand;
                break;
            case '+':
                value += step.operand;
                break;
            // An op of 0 marks the end of the row's steps. A row that uses all three leaves
            // through the end of the loop instead.
            default:
                return value;
        }
    }
    return value;
}

}  // namespace Unit
