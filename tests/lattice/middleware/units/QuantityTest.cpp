/*
 * Checks that dividing two quantities gives the right value in a type that names the derived
 * quantity and unit.
 */
#include "lattice/middleware/units/Quantity.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using namespace quantity;

TEST(QuantityTest, DivisionsFormDerivedQuantities) {
    const auto speed =
        Quantity<DISTANCE, distance::METER>{100.0f} / Quantity<TIME, time::SECOND>{8};
    // The const is part of the comparison because decltype of a const variable keeps it.
    static_assert(std::is_same_v<decltype(speed), const Quantity<SPEED, speed::METERS_PER_SECOND>>);
    EXPECT_FLOAT_EQ(12.5f, speed.value);

    const auto rate = Quantity<ANGLE, angle::RADIAN>{3.0f} / Quantity<TIME, time::SECOND>{2};
    static_assert(
        std::is_same_v<decltype(rate),
                       const Quantity<ANGULAR_VELOCITY, angular_velocity::RADIANS_PER_SECOND>>);
    EXPECT_FLOAT_EQ(1.5f, rate.value);
    // The unit exists in the type alone and takes no storage.
    static_assert(sizeof(Quantity<SPEED, speed::KNOTS>) == sizeof(float));
}

}  // namespace
