/*
 * Ties a float to its physical quantity and unit at compile time. An Id and a unit number from the
 * matching namespace are the template arguments of Quantity, so values in different units are
 * different types and cannot be mixed by accident. The division operators at the end accept base
 * units only; nothing here converts between units.
 */
#pragma once

#include <cstdint>

// Physical quantities of scalar data types, their units and typed values.
namespace quantity {

// The numbers are written out, and the last entry stands outside the alphabetical order, so
// appending leaves the existing values as they are.
enum Id : uint8_t {
    ACCELERATION = 0,
    ANGLE = 1,
    ANGULAR_VELOCITY = 2,
    DISTANCE = 3,
    ELECTRIC_CURRENT = 4,
    ELECTRIC_POTENTIAL = 5,
    ENERGY = 6,
    FORCE = 7,
    FREQUENCY = 8,
    LIGHTING = 9,
    MAGNETIC_FLUX_DENSITY = 10,
    MASS = 11,
    NUMERIC = 12,
    POWER = 13,
    PRESSURE = 14,
    SPEED = 15,
    TEMPERATURE = 16,
    TIME = 17,
    ELECTRIC_CHARGE = 18,
};

// One more than the highest Id (18 + 1); it has to be raised by hand when an Id is added.
constexpr uint8_t kQuantityCount = 19;

namespace acceleration {
// Unit numbers restart at 0 in each namespace and mean something only together with an Id: 1 is
// DEGREE for ANGLE but MINUTE for TIME. Inserting a unit in the middle renumbers those after it.
enum Unit : uint8_t { METERS_PER_SECOND_SQUARED, GRAVITY_OF_EARTH };
}
namespace angle {
enum Unit : uint8_t { RADIAN, DEGREE, MIL };
}
namespace angular_velocity {
enum Unit : uint8_t { RADIANS_PER_SECOND, DEGREES_PER_SECOND };
}
namespace distance {
enum Unit : uint8_t { METER, KILO_METER, FOOT, KILO_FOOT, YARD, MILE, NAUTICAL_MILE, CENTI_METER };
}
namespace electric_current {
enum Unit : uint8_t { AMPERE, MILLIAMPERE, MICROAMPERE };
}
namespace electric_potential {
enum Unit : uint8_t { VOLT, MILLIVOLT };
}
namespace energy {
enum Unit : uint8_t { JOULE, KCAL, KNM };
}
namespace force {
enum Unit : uint8_t { NEWTON };
}
namespace frequency {
enum Unit : uint8_t {
    HERTZ,
    KILOHERTZ,
    MEGAHERTZ,
    BEAT_PER_MINUTE,
    REVOLUTION_PER_MINUTE,
    STROKES_PER_MINUTE
};
}
namespace lighting {
enum Unit : uint8_t { LUX };
}
namespace magnetic_flux_density {
enum Unit : uint8_t { TESLA, MILLITESLA, MICROTESLA };
}
namespace mass {
enum Unit : uint8_t { KILOGRAM, POUND };
}
namespace numeric {
enum Unit : uint8_t { SCALAR, PERCENT };
}
namespace power {
enum Unit : uint8_t { WATT };
}
namespace pressure {
enum Unit : uint8_t { PASCAL, HPASCAL, BAR, MILLIBAR, PSI, INHG };
}
namespace speed {
enum Unit : uint8_t {
    METERS_PER_SECOND,
    METERS_PER_MINUTE,
    METERS_PER_HOUR,
    KILOMETERS_PER_HOUR,
    FEET_PER_MINUTE,
    FEET_PER_HOUR,
    MILES_PER_HOUR,
    KNOTS,
    // Paces from here on: time per distance.
    SECONDS_PER_METER,
    // A pace is the inverse of a speed, so converting divides: 4 m/s is 1000 / 4 = 250 s per
    // kilometre.
    SECONDS_PER_KILOMETER,
    SECONDS_PER_MILE,
    SECONDS_PER_100_METERS,
    SECONDS_PER_500_METERS,
    SECONDS_PER_100_YARDS
};
}
namespace temperature {
// These scales differ in zero point as well as step (0 Celsius is 273.15 kelvin), so a factor
// alone does not convert them.
enum Unit : uint8_t { KELVIN, CELSIUS, FAHRENHEIT };
}
namespace time {
enum Unit : uint8_t { SECOND, MINUTE, HOUR, DAY, MILLISECOND, MICROSECOND };
}
namespace electric_charge {
enum Unit : uint8_t { COULOMB, AMPEREHOUR, MILLIAMPEREHOUR };
}

// A value in one unit of one quantity.
template <Id Q, uint8_t U>
struct Quantity {
    float value;
};

inline Quantity<ANGULAR_VELOCITY, angular_velocity::RADIANS_PER_SECOND> operator/(
    Quantity<ANGLE, angle::RADIAN> angle, Quantity<TIME, time::SECOND> time) {
    // No scaling is needed in base units: 3 rad over 2 s gives 1.5 rad/s. A zero time is not
    // caught and gives infinity or NaN in IEEE arithmetic.
    return {angle.value / time.value};
}

// A distance in KILO_METER matches no overload and fails to compile, rather than giving a result
// 1000 times too small.
inline Quantity<SPEED, speed::METERS_PER_SECOND> operator/(
    Quantity<DISTANCE, distance::METER> distance, Quantity<TIME, time::SECOND> time) {
    return {distance.value / time.value};
}

}  // namespace quantity
