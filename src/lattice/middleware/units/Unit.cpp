/*
 * Converts values between units of one quantity and maps units to and from symbols, long names and
 * qualified constant names. Constant arrays hold this data by unit id, kTables gathers them by
 * quantity id, and the templates taking a quantity::Id select the conversion method at compile
 * time. At the end, kOperations stores pointers to those template instances, so the functions
 * taking an Info can dispatch on a quantity known only at run time. No state changes here, but the
 * order of entries matters: units and quantities are found by position, not by search, except when
 * parsing.
 */
#include "lattice/middleware/units/Unit.h"

#include <cstring>

namespace unit {
namespace {

using namespace quantity;

// The # operator turns the arguments into text and adjacent literals are joined at compile time,
// so UNIT_NAME(ANGLE, angle, DEGREE) becomes "quantity::ANGLE, quantity::angle::DEGREE". The
// constants themselves are not looked up, so a misspelled one would still compile.
#define UNIT_NAME(Q, q, U) "quantity::" #Q ", quantity::" #q "::" #U

// The position in this array is the unit id, and the name and factor arrays of the same quantity
// use the same positions. Inserting or moving a unit means changing them together and keeping them
// in step with the constants in the quantity namespace.
constexpr Symbol kAccelerationSymbols[] = {{"m/s^2", "meters per second squared"},
                                           {"g", "gravity of earth"}};
constexpr const char* kAccelerationNames[] = {
    UNIT_NAME(ACCELERATION, acceleration, METERS_PER_SECOND_SQUARED),
    UNIT_NAME(ACCELERATION, acceleration, GRAVITY_OF_EARTH)};
// A factor says how many of the first unit make up one of this unit, so the first entry is 1. Here
// 2 g becomes 2 * 9.80665 = 19.6133 m/s^2.
constexpr float kAccelerationFactors[] = {1.0f, 9.80665f};

// Angles have no factor array because convertAngle holds a direct multiplier for each pair of
// units.
constexpr Symbol kAngleSymbols[] = {{"rad", "radian"}, {"deg", "degree"}, {"mil", "angular mil"}};
constexpr const char* kAngleNames[] = {
    UNIT_NAME(ANGLE, angle, RADIAN), UNIT_NAME(ANGLE, angle, DEGREE), UNIT_NAME(ANGLE, angle, MIL)};

// Radians and degrees must stay at the positions they have in kAngleSymbols, because angular
// velocity is converted with the same matrix in convertAngle. The per-second part is common to
// both units and cancels out.
constexpr Symbol kAngularVelocitySymbols[] = {{"rad/s", "radians per second"},
                                              {"deg/s", "degrees per second"}};
constexpr const char* kAngularVelocityNames[] = {
    UNIT_NAME(ANGULAR_VELOCITY, angular_velocity, RADIANS_PER_SECOND),
    UNIT_NAME(ANGULAR_VELOCITY, angular_velocity, DEGREES_PER_SECOND)};

constexpr Symbol kDistanceSymbols[] = {
    {"m", "meter"}, {"km", "kilometer"}, {"ft", "foot"},           {"kft", "kilofoot"},
    {"yd", "yard"}, {"mi", "mile"},      {"nmi", "nautical mile"}, {"cm", "centimeter"}};
constexpr const char* kDistanceNames[] = {
    UNIT_NAME(DISTANCE, distance, METER),         UNIT_NAME(DISTANCE, distance, KILO_METER),
    UNIT_NAME(DISTANCE, distance, FOOT),          UNIT_NAME(DISTANCE, distance, KILO_FOOT),
    UNIT_NAME(DISTANCE, distance, YARD),          UNIT_NAME(DISTANCE, distance, MILE),
    UNIT_NAME(DISTANCE, distance, NAUTICAL_MILE), UNIT_NAME(DISTANCE, distance, CENTI_METER)};
// Deliberately 1609.355 m, not the international mile of 1609.344 m.
constexpr float kDistanceFactors[] = {1.0f,    1000.0f,   0.3048f, 304.8f,
                                      0.9144f, 1609.355f, 1852.0f, 0.01f};

constexpr Symbol kElectricCurrentSymbols[] = {
    {"A", "ampere"}, {"mA", "milliampere"}, {"uA", "microampere"}};
constexpr const char* kElectricCurrentNames[] = {
    UNIT_NAME(ELECTRIC_CURRENT, electric_current, AMPERE),
    UNIT_NAME(ELECTRIC_CURRENT, electric_current, MILLIAMPERE),
    UNIT_NAME(ELECTRIC_CURRENT, electric_current, MICROAMPERE)};
constexpr float kElectricCurrentFactors[] = {1.0f, 0.001f, 0.000001f};

constexpr Symbol kElectricPotentialSymbols[] = {{"V", "volt"}, {"mV", "millivolt"}};
constexpr const char* kElectricPotentialNames[] = {
    UNIT_NAME(ELECTRIC_POTENTIAL, electric_potential, VOLT),
    UNIT_NAME(ELECTRIC_POTENTIAL, electric_potential, MILLIVOLT)};
constexpr float kElectricPotentialFactors[] = {1.0f, 0.001f};

// The calorie entry here is the kilocalorie and "knm" is 1000 newton meters, so both are larger
// than the joule.
constexpr Symbol kEnergySymbols[] = {
    {"J", "joule"}, {"kcal", "kilo calory"}, {"knm", "kilo newton meter"}};
constexpr const char* kEnergyNames[] = {UNIT_NAME(ENERGY, energy, JOULE),
                                        UNIT_NAME(ENERGY, energy, KCAL),
                                        UNIT_NAME(ENERGY, energy, KNM)};
// Deliberately 4183.9956 J, not 4184 J.
constexpr float kEnergyFactors[] = {1.0f, 4183.9956f, 1000.0f};

constexpr Symbol kForceSymbols[] = {{"N", "newton"}};
constexpr const char* kForceNames[] = {UNIT_NAME(FORCE, force, NEWTON)};

constexpr Symbol kFrequencySymbols[] = {{"Hz", "hertz"},
                                        {"kHz", "kilohertz"},
                                        {"MHz", "megahertz"},
                                        {"bpm", "beat per minute"},
                                        {"rpm", "Revolutions per minute"},
                                        {"spm", "Strokes per minute"}};
constexpr const char* kFrequencyNames[] = {UNIT_NAME(FREQUENCY, frequency, HERTZ),
                                           UNIT_NAME(FREQUENCY, frequency, KILOHERTZ),
                                           UNIT_NAME(FREQUENCY, frequency, MEGAHERTZ),
                                           UNIT_NAME(FREQUENCY, frequency, BEAT_PER_MINUTE),
                                           UNIT_NAME(FREQUENCY, frequency, REVOLUTION_PER_MINUTE),
                                           UNIT_NAME(FREQUENCY, frequency, STROKES_PER_MINUTE)};
// The three per-minute units share the factor 1/60, so 120 bpm gives 120 * (1/60) = 2 Hz, and
// converting between bpm, rpm and spm leaves the number as it is.
constexpr float kFrequencyFactors[] = {1.0f,         1000.0f,      1000000.0f,
                                       1.0f / 60.0f, 1.0f / 60.0f, 1.0f / 60.0f};

// With a single unit there is nothing to scale, so no factor array exists and convert hands the
// value back.
constexpr Symbol kLightingSymbols[] = {{"lx", "lux"}};
constexpr const char* kLightingNames[] = {UNIT_NAME(LIGHTING, lighting, LUX)};

constexpr Symbol kMagneticFluxDensitySymbols[] = {
    {"T", "tesla"}, {"mT", "millitesla"}, {"uT", "microtesla"}};
constexpr const char* kMagneticFluxDensityNames[] = {
    UNIT_NAME(MAGNETIC_FLUX_DENSITY, magnetic_flux_density, TESLA),
    UNIT_NAME(MAGNETIC_FLUX_DENSITY, magnetic_flux_density, MILLITESLA),
    UNIT_NAME(MAGNETIC_FLUX_DENSITY, magnetic_flux_density, MICROTESLA)};
constexpr float kMagneticFluxDensityFactors[] = {1.0f, 0.001f, 0.000001f};

constexpr Symbol kMassSymbols[] = {{"kg", "kilogram"}, {"lb", "pound"}};
constexpr const char* kMassNames[] = {UNIT_NAME(MASS, mass, KILOGRAM),
                                      UNIT_NAME(MASS, mass, POUND)};
constexpr float kMassFactors[] = {1.0f, 0.45359236f};

constexpr Symbol kNumericSymbols[] = {{"1", ""}, {"%", "percent"}};
constexpr const char* kNumericNames[] = {UNIT_NAME(NUMERIC, numeric, SCALAR),
                                         UNIT_NAME(NUMERIC, numeric, PERCENT)};
// The scalar is the base, so 50 % becomes 50 * 0.01 = 0.5, and 0.5 becomes 50 %.
constexpr float kNumericFactors[] = {1.0f, 0.01f};

constexpr Symbol kPowerSymbols[] = {{"W", "watt"}};
constexpr const char* kPowerNames[] = {UNIT_NAME(POWER, power, WATT)};

constexpr Symbol kPressureSymbols[] = {{"Pa", "pascal"}, {"hPa", "hectopascal"},
                                       {"bar", "bar"},   {"mbar", "millibar"},
                                       {"psi", "psi"},   {"inHg", "in HG"}};
constexpr const char* kPressureNames[] = {
    UNIT_NAME(PRESSURE, pressure, PASCAL), UNIT_NAME(PRESSURE, pressure, HPASCAL),
    UNIT_NAME(PRESSURE, pressure, BAR),    UNIT_NAME(PRESSURE, pressure, MILLIBAR),
    UNIT_NAME(PRESSURE, pressure, PSI),    UNIT_NAME(PRESSURE, pressure, INHG)};
constexpr float kPressureFactors[] = {1.0f, 100.0f, 100000.0f, 100.0f, 6894.7573f, 3386.3887f};

// The first eight entries are speeds (distance per time) and the remaining six are paces (time per
// distance). The two groups must stay contiguous, because isInverting tells them apart with a
// single comparison against kFirstPace.
constexpr Symbol kSpeedSymbols[] = {
    {"m/s", "meters per second"},         {"m/min", "meters per minute"},
    {"m/h", "meters per hour"},           {"km/h", "kilometers per hour"},
    {"ft/min", "feet per minute"},        {"ft/hour", "feet per hour"},
    {"mi/h", "miles per hour"},           {"kn", "knots"},
    {"s/m", "seconds per meter"},         {"s/km", "seconds per kilometer"},
    {"s/mi", "seconds per mile"},         {"s/100m", "seconds per 100 meters"},
    {"s/500m", "seconds per 500 meters"}, {"s/100yd", "seconds per 100 yard"}};
constexpr const char* kSpeedNames[] = {UNIT_NAME(SPEED, speed, METERS_PER_SECOND),
                                       UNIT_NAME(SPEED, speed, METERS_PER_MINUTE),
                                       UNIT_NAME(SPEED, speed, METERS_PER_HOUR),
                                       UNIT_NAME(SPEED, speed, KILOMETERS_PER_HOUR),
                                       UNIT_NAME(SPEED, speed, FEET_PER_MINUTE),
                                       UNIT_NAME(SPEED, speed, FEET_PER_HOUR),
                                       UNIT_NAME(SPEED, speed, MILES_PER_HOUR),
                                       UNIT_NAME(SPEED, speed, KNOTS),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_METER),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_KILOMETER),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_MILE),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_100_METERS),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_500_METERS),
                                       UNIT_NAME(SPEED, speed, SECONDS_PER_100_YARDS)};
// Speeds in m/s, then paces in s/m.
constexpr float kSpeedFactors[] = {1.0f,     1.0f / 60.0f, 1.0f / 3600.0f, 0.27777779f,
                                   0.00508f, 0.000084667f, 0.44704306f,    0.51444566f,
                                   1.0f,     0.001f,       0.00062136696f, 0.01f,
                                   0.002f,   0.010936134f};
// Unit ids below this one are speeds, and ids from it upwards are paces. A new speed therefore has
// to go before it and a new pace after it. The mile-based factors also follow the mile of
// kDistanceFactors: 1609.355 / 3600 gives mi/h and 1 / 1609.355 gives s/mi.
constexpr uint8_t kFirstPace = speed::SECONDS_PER_METER;

// The two escaped bytes are the UTF-8 degree sign. The literal is split before "C" and "F" because
// both letters are hexadecimal digits and would otherwise be read as part of the \xB0 escape. Text
// must contain the degree sign, or be the long name, to match a Celsius or Fahrenheit entry.
constexpr Symbol kTemperatureSymbols[] = {{"K", "kelvin"},
                                          {"\xC2\xB0"
                                           "C",
                                           "celsius"},
                                          {"\xC2\xB0"
                                           "F",
                                           "fahrenheit"}};
constexpr const char* kTemperatureNames[] = {UNIT_NAME(TEMPERATURE, temperature, KELVIN),
                                             UNIT_NAME(TEMPERATURE, temperature, CELSIUS),
                                             UNIT_NAME(TEMPERATURE, temperature, FAHRENHEIT)};

constexpr Symbol kTimeSymbols[] = {{"s", "second"}, {"min", "minute"},     {"h", "hour"},
                                   {"d", "day"},    {"ms", "millisecond"}, {"us", "microsecond"}};
constexpr const char* kTimeNames[] = {
    UNIT_NAME(TIME, time, SECOND),      UNIT_NAME(TIME, time, MINUTE),
    UNIT_NAME(TIME, time, HOUR),        UNIT_NAME(TIME, time, DAY),
    UNIT_NAME(TIME, time, MILLISECOND), UNIT_NAME(TIME, time, MICROSECOND)};
// Going through seconds, 90 min becomes 90 * (60 / 3600) = 1.5 h.
constexpr float kTimeFactors[] = {1.0f, 60.0f, 3600.0f, 86400.0f, 0.001f, 0.000001f};

constexpr Symbol kElectricChargeSymbols[] = {
    {"C", "coulomb"}, {"Ah", "ampere hour"}, {"mAh", "milliampere hour"}};
constexpr const char* kElectricChargeNames[] = {
    UNIT_NAME(ELECTRIC_CHARGE, electric_charge, COULOMB),
    UNIT_NAME(ELECTRIC_CHARGE, electric_charge, AMPEREHOUR),
    UNIT_NAME(ELECTRIC_CHARGE, electric_charge, MILLIAMPEREHOUR)};
// One ampere hour is one ampere for 3600 s, hence 3600 C, and a milliampere hour is a thousandth
// of that.
constexpr float kElectricChargeFactors[] = {1.0f, 3600.0f, 3.6f};

#undef UNIT_NAME

// The tables of one quantity; factors is null where formulas convert.
struct Tables {
    const Symbol* symbols;
    const char* const* names;
    const float* factors;
    // Common length of the arrays above. Unit ids are checked against it before they are used as
    // an index.
    uint8_t count;
};

// N is deduced from the three arrays at once, so arrays of different length fail to compile. This
// catches a forgotten entry but not entries in the wrong order.
template <size_t N>
constexpr Tables tables(const Symbol (&symbols)[N], const char* const (&names)[N],
                        const float (&factors)[N]) {
    return {symbols, names, factors, static_cast<uint8_t>(N)};
}
// Overload for quantities without factors. The null pointer it stores is what convert<Q> tests at
// compile time to tell that no scaling by table is possible.
template <size_t N>
constexpr Tables tables(const Symbol (&symbols)[N], const char* const (&names)[N]) {
    // The count is narrowed to eight bits to match the unit ids, so a table may hold at most 255
    // units.
    return {symbols, names, nullptr, static_cast<uint8_t>(N)};
}

// Indexed directly by quantity::Id, so the rows must follow the numeric order of the ids.
// kOperations uses the same order, while kParseOrder does not. Being constexpr, a row can steer
// the if constexpr branches of convert<Q>.
constexpr Tables kTables[kQuantityCount] = {
    tables(kAccelerationSymbols, kAccelerationNames, kAccelerationFactors),
    tables(kAngleSymbols, kAngleNames),
    tables(kAngularVelocitySymbols, kAngularVelocityNames),
    tables(kDistanceSymbols, kDistanceNames, kDistanceFactors),
    tables(kElectricCurrentSymbols, kElectricCurrentNames, kElectricCurrentFactors),
    tables(kElectricPotentialSymbols, kElectricPotentialNames, kElectricPotentialFactors),
    tables(kEnergySymbols, kEnergyNames, kEnergyFactors),
    tables(kForceSymbols, kForceNames),
    tables(kFrequencySymbols, kFrequencyNames, kFrequencyFactors),
    tables(kLightingSymbols, kLightingNames),
    tables(kMagneticFluxDensitySymbols, kMagneticFluxDensityNames, kMagneticFluxDensityFactors),
    tables(kMassSymbols, kMassNames, kMassFactors),
    tables(kNumericSymbols, kNumericNames, kNumericFactors),
    tables(kPowerSymbols, kPowerNames),
    tables(kPressureSymbols, kPressureNames, kPressureFactors),
    tables(kSpeedSymbols, kSpeedNames, kSpeedFactors),
    tables(kTemperatureSymbols, kTemperatureNames),
    tables(kTimeSymbols, kTimeNames, kTimeFactors),
    tables(kElectricChargeSymbols, kElectricChargeNames, kElectricChargeFactors),
};

// Each direction has its own constant, so converting an angle takes one multiplication and no
// division.
constexpr float kRadiansToDegrees = 57.29578f;
constexpr float kDegreesToRadians = 0.017453292f;
// The mil here is 1/6400 of a turn.
constexpr float kRadiansToMils = 1018.5916f;
// The mil constants follow from 6400 mils in a turn: 6400 / 360 = 17.7778 mils per degree and 360
// / 6400 = 0.05625 degrees per mil.
constexpr float kMilsToRadians = 0.0009817477f;
constexpr float kDegreesToMils = 17.777779f;
constexpr float kMilsToDegrees = 0.05625f;

// Looks up the multiplier with the source unit as row and the target as column, so 90 degrees to
// mils is 90 * 17.777779 = 1600. The ids are not checked here and must be below 3. convert<Q>
// ensures this with isConversionNeeded.
float convertAngle(uint8_t from, uint8_t to, float value) {
    constexpr float kFactors[3][3] = {{1.0f, kRadiansToDegrees, kRadiansToMils},
                                      {kDegreesToRadians, 1.0f, kDegreesToMils},
                                      {kMilsToRadians, kMilsToDegrees, 1.0f}};
    return value * kFactors[from][to];
}

// Temperature scales differ in their zero point as well as their step, so a plain factor cannot
// convert them and each pair has its own formula.
float convertTemperature(uint8_t from, uint8_t to, float value) {
    constexpr float kZeroCelsius = 273.15f;
    constexpr float kFiveNinths = 0.5555556f;
    // Packs the pair into one number that is unique as long as both ids are below 3, the number of
    // temperature units. Adding a unit means raising the multiplier here and in every case label.
    switch (from * 3 + to) {
        case temperature::KELVIN * 3 + temperature::CELSIUS:
            return value - kZeroCelsius;
        case temperature::KELVIN * 3 + temperature::FAHRENHEIT:
            return (value - kZeroCelsius) * 1.8f + 32.0f;
        case temperature::CELSIUS * 3 + temperature::KELVIN:
            return value + kZeroCelsius;
        case temperature::CELSIUS * 3 + temperature::FAHRENHEIT:
            return value * 1.8f + 32.0f;
        case temperature::FAHRENHEIT * 3 + temperature::KELVIN:
            // The offset of 32 has to go before scaling and the Kelvin offset comes after it: 212
            // °F gives 180 * 0.5555556 = 100, then 373.15 K.
            return (value - 32.0f) * kFiveNinths + kZeroCelsius;
        case temperature::FAHRENHEIT * 3 + temperature::CELSIUS:
            return (value - 32.0f) * kFiveNinths;
        // Reached for equal units, where the value is already right.
        default:
            return value;
    }
}

// A speed and a pace are reciprocal.
bool isInverting(uint8_t from, uint8_t to) { return (from < kFirstPace) != (to < kFirstPace); }

}  // namespace

// Scales through the quantity's first unit. With inverse set, source and target measure reciprocal
// things, as speed and pace do.
float convert(const float* factors, uint8_t count, uint8_t from, uint8_t to, float value,
              bool inverse) {
    // Equal units and unknown units both return the value unchanged, so a caller cannot tell them
    // apart from the result. tryConvert reports the unknown ones. This check also keeps the array
    // accesses below in range.
    if (!isConversionNeeded(count, from, to)) {
        return value;
    }
    // The value times its own factor is in the first unit of its group, and its reciprocal is in
    // the first unit of the other group. Dividing by the target factor finishes the job. For 10
    // km/h to s/km this is 1 / (0.27777779 * 0.001 * 10) = 360. A value of zero is not filtered
    // here but in tryConvert.
    if (inverse) {
        return 1.0f / (factors[from] * factors[to] * value);
    }
    // For 5 km to miles this is 5 * (1000 / 1609.355), about 3.107.
    return value * (factors[from] / factors[to]);
}

// Leaves out untouched when the unit is unknown, so callers must look at the result before using
// it.
bool toSymbol(uint8_t unit, const Symbol* symbols, uint8_t count, const char*& out) {
    if (unit >= count) {
        return false;
    }
    out = symbols[unit].symbol;
    return true;
}

// Finds the unit by a linear search in which the first match wins, and writes out only on a match.
bool parseSymbol(uint8_t quantityId, const Symbol* symbols, uint8_t count, const char* text,
                 Info& out) {
    // strcmp requires a valid string, so null is turned into an ordinary failed parse first.
    if (text == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < count; ++i) {
        // Either spelling is accepted, so "km" and "kilometer" give the same unit. The comparison
        // is exact and case-sensitive: "MHz" matches but "mhz" does not.
        if (std::strcmp(text, symbols[i].symbol) == 0 ||
            std::strcmp(text, symbols[i].longName) == 0) {
            out = Info{quantityId, i};
            return true;
        }
    }
    return false;
}

// Chooses the method for Q at compile time, so branches for other quantities are discarded. The
// order of the tests matters: angles and temperatures also have null factors and would be passed
// through unchanged if the null test came first.
template <quantity::Id Q>
float convert(uint8_t from, uint8_t to, float value) {
    constexpr Tables t = kTables[Q];
    if constexpr (Q == ANGLE || Q == ANGULAR_VELOCITY) {
        // The check guards the matrix lookup, which has no bounds test of its own.
        return isConversionNeeded(t.count, from, to) ? convertAngle(from, to, value) : value;
    } else if constexpr (Q == TEMPERATURE) {
        return isConversionNeeded(t.count, from, to) ? convertTemperature(from, to, value) : value;
    } else if constexpr (Q == SPEED) {
        // An out-of-range id would count as a pace in isInverting, but the called function checks
        // both ids before it looks at the inverse flag.
        return convert(t.factors, t.count, from, to, value, isInverting(from, to));
    } else if constexpr (t.factors == nullptr) {
        // Remaining quantities without factors, such as force, have a single unit, so the value is
        // already correct.
        return value;
    } else {
        return convert(t.factors, t.count, from, to, value, false);
    }
}

// Checked form of convert<Q>: it reports unknown units instead of passing the value through, and
// leaves out untouched on failure.
template <quantity::Id Q>
bool tryConvert(uint8_t from, uint8_t to, float value, float& out) {
    constexpr Tables t = kTables[Q];
    // Uses isConversionValid, not isConversionNeeded, so that converting a unit to itself
    // succeeds.
    if (!isConversionValid(t.count, from, to)) {
        return false;
    }
    if constexpr (Q == SPEED) {
        // Standing still has no finite pace, so 0 km/h to s/km fails, while 0 km/h to m/s still
        // gives 0. Negative zero compares equal to zero and is refused as well.
        if (value == 0.0f && isInverting(from, to)) {
            return false;
        }
    }
    out = convert<Q>(from, to, value);
    return true;
}

template <quantity::Id Q>
bool toSymbol(uint8_t unit, const char*& out) {
    return toSymbol(unit, kTables[Q].symbols, kTables[Q].count, out);
}

// Q is passed on as the quantity id, so a match fills in both halves of out.
template <quantity::Id Q>
bool parseSymbol(const char* text, Info& out) {
    return parseSymbol(Q, kTables[Q].symbols, kTables[Q].count, text, out);
}

// An unknown unit yields an empty literal rather than a null pointer.
template <quantity::Id Q>
const char* toString(uint8_t unit) {
    return unit < kTables[Q].count ? kTables[Q].names[unit] : "";
}

// The header only declares these templates, so other source files depend on the instances
// generated here. A new quantity needs its own line below as well as rows in kTables, kOperations
// and kParseOrder.
#define UNIT_INSTANTIATE(Q)                                       \
    template float convert<Q>(uint8_t, uint8_t, float);           \
    template bool tryConvert<Q>(uint8_t, uint8_t, float, float&); \
    template bool toSymbol<Q>(uint8_t, const char*&);             \
    template bool parseSymbol<Q>(const char*, Info&);             \
    template const char* toString<Q>(uint8_t);

UNIT_INSTANTIATE(ACCELERATION)
UNIT_INSTANTIATE(ANGLE)
UNIT_INSTANTIATE(ANGULAR_VELOCITY)
UNIT_INSTANTIATE(DISTANCE)
UNIT_INSTANTIATE(ELECTRIC_CURRENT)
UNIT_INSTANTIATE(ELECTRIC_POTENTIAL)
UNIT_INSTANTIATE(ENERGY)
UNIT_INSTANTIATE(FORCE)
UNIT_INSTANTIATE(FREQUENCY)
UNIT_INSTANTIATE(LIGHTING)
UNIT_INSTANTIATE(MAGNETIC_FLUX_DENSITY)
UNIT_INSTANTIATE(MASS)
UNIT_INSTANTIATE(NUMERIC)
UNIT_INSTANTIATE(POWER)
UNIT_INSTANTIATE(PRESSURE)
UNIT_INSTANTIATE(SPEED)
UNIT_INSTANTIATE(TEMPERATURE)
UNIT_INSTANTIATE(TIME)
UNIT_INSTANTIATE(ELECTRIC_CHARGE)

#undef UNIT_INSTANTIATE

namespace {

// Dispatch from a run-time quantity id to its instance.
struct Operations {
    bool (*tryConvert)(uint8_t, uint8_t, float, float&);
    bool (*toSymbol)(uint8_t, const char*&);
    bool (*parseSymbol)(const char*, Info&);
    const char* (*toString)(uint8_t);
};

// The explicit <Q> picks the templates out of the overloads with the same names, and the member
// types of Operations fix the signatures.
template <quantity::Id Q>
constexpr Operations operations() {
    return {&unit::tryConvert<Q>, &unit::toSymbol<Q>, &unit::parseSymbol<Q>, &unit::toString<Q>};
}

// Indexed by quantity::Id, so the order must be that of kTables. A swapped pair would still
// compile, since the pointer types are the same for each quantity.
constexpr Operations kOperations[kQuantityCount] = {operations<ACCELERATION>(),
                                                    operations<ANGLE>(),
                                                    operations<ANGULAR_VELOCITY>(),
                                                    operations<DISTANCE>(),
                                                    operations<ELECTRIC_CURRENT>(),
                                                    operations<ELECTRIC_POTENTIAL>(),
                                                    operations<ENERGY>(),
                                                    operations<FORCE>(),
                                                    operations<FREQUENCY>(),
                                                    operations<LIGHTING>(),
                                                    operations<MAGNETIC_FLUX_DENSITY>(),
                                                    operations<MASS>(),
                                                    operations<NUMERIC>(),
                                                    operations<POWER>(),
                                                    operations<PRESSURE>(),
                                                    operations<SPEED>(),
                                                    operations<TEMPERATURE>(),
                                                    operations<TIME>(),
                                                    operations<ELECTRIC_CHARGE>()};

// Electric charge comes early so that "C" reads as coulomb before any later quantity.
constexpr quantity::Id kParseOrder[kQuantityCount] = {ACCELERATION,
                                                      ANGLE,
                                                      ANGULAR_VELOCITY,
                                                      DISTANCE,
                                                      ELECTRIC_CHARGE,
                                                      ELECTRIC_CURRENT,
                                                      ELECTRIC_POTENTIAL,
                                                      ENERGY,
                                                      FORCE,
                                                      FREQUENCY,
                                                      LIGHTING,
                                                      MAGNETIC_FLUX_DENSITY,
                                                      MASS,
                                                      NUMERIC,
                                                      POWER,
                                                      PRESSURE,
                                                      SPEED,
                                                      TEMPERATURE,
                                                      TIME};

}  // namespace

// Units of different quantities never convert, so meters to seconds fails at once. Once the
// quantities are equal, testing one of them against the count protects the table access, and the
// instance called then checks the unit ids.
bool tryConvert(Info from, Info to, float value, float& out) {
    if (from.quantity != to.quantity || from.quantity >= kQuantityCount) {
        return false;
    }
    return kOperations[from.quantity].tryConvert(from.unit, to.unit, value, out);
}

// Only the quantity is checked here, because the instance checks the unit against its own table.
bool toSymbol(Info info, const char*& out) {
    if (info.quantity >= kQuantityCount) {
        return false;
    }
    return kOperations[info.quantity].toSymbol(info.unit, out);
}

// Tries the quantities in kParseOrder and stops at the first match, so a spelling shared by two
// quantities would go to the earlier one. For example, "g" gives acceleration with unit 1. If
// nothing matches, or text is null, out keeps its old content.
bool parseSymbol(const char* text, Info& out) {
    for (quantity::Id q : kParseOrder) {
        if (kOperations[q].parseSymbol(text, out)) {
            return true;
        }
    }
    return false;
}

const char* toString(Info info) {
    if (info.quantity >= kQuantityCount) {
        return "";
    }
    return kOperations[info.quantity].toString(info.unit);
}

}  // namespace unit
