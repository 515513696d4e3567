#pragma once

#include <cstdint>
#include <string>

// Units of device values. Structures and device settings name a unit by number or by name;
// trees, JSON and decoded samples hold every quantity in its internal (base) unit.
namespace Unit {

enum UnitType : int32_t {
    None = 0,
    Meter = 1,
    Centimeter = 2,
    Yard = 3,
    Celsius = 4,
    DeciCelsius = 5,
    Kelvin = 6,
    MeterPerSecond = 7,
    KilometerPerHour = 8,
    CentiKilometerPerHour = 9,
    CentimeterPerSecond = 10,
    Rpm = 11,
    Bpm = 12,
    Hertz = 13,
    Radian = 14,
    Degree = 15,
    DegreeE7 = 16,
    Coordinate = 17,
    HectoPascal = 18,
    DecaPascal = 19,
    Pascal = 20,
    Minute = 21,
    Second = 22,
    Tenths = 23,
    Millisecond = 24,
    KiloCalorie = 25,
    Joule = 26,
    Watt = 27,
    HectoCaloriePerMinute = 28,
    WattHour = 29,
    Kilogram = 30,
    Gram10th = 31,
    Gram = 32,
    FloatCoeff = 33,
    U16Coeff = 34,
    Coeff10 = 35,
    Percent = 36,
    ActivityLevel = 37,
    FitnessLevel = 38,
    KiloCaloriePerMinute = 39,
    Volt = 40,
    MilliVolt = 41,
    Foot = 42,
    Value = 43,
    Lux = 44,
    MilliAmpere = 45,
    Bar = 46,
    MilliBar = 47,
    Ampere = 48,
    MilliGauss = 49,
    Gauss = 50,
    Tesla = 51,
    Atmosphere = 52,
};

// The unit of a name, ignoring ASCII case; None when no name matches.
UnitType TypeFromString(const std::string& name);

// The canonical name of a unit; "invalid" for a unit without a name.
std::string StringFromType(UnitType type);

// The base unit in which trees and samples hold values of `type`; a value outside the
// known units is returned unchanged.
UnitType InternalTypeForUnit(UnitType type);

// `value`, given in `source`, expressed in `target`. Equal units pass the value unchanged.
// Throws VellumException "no valid conversion between units" for a pair without a conversion.
double Convert(UnitType target, UnitType source, double value);

}  // namespace Unit
