/*
 * Checks the conversions between degrees, integer units of 1e-7 degree and whole metres around an
 * origin, together with the distance measure and the selection of one route's waypoints. Positions
 * are given latitude first, while offsets have x for longitude and y for latitude, so the two
 * orders must not be mixed up.
 */
#include <gtest/gtest.h>

#include <boost/math/policies/error_handling.hpp>
#include <cmath>
#include <limits>

#include "legacy/device/nspdevice/Navigation.h"

using namespace Vellum;

TEST(Navigation, DegreesToUnitsRoundHalfAwayFromZero) {
    // Halves move away from zero on both sides: -0.00000015 is -1.5 units and gives -2, while 2.5
    // gives 3 and not the even 2. The last case is the largest value a 32-bit int can hold.
    const std::pair<double, int> cases[] = {
        {1.0, 10000000},   {-1.0, -10000000}, {-0.00000015, -2}, {0.00000025, 3},
        {-0.00000025, -3}, {0.000000049, 0},  {0.0, 0},          {214.7483647, 2147483647},
    };
    for (const auto& [degrees, units] : cases)
        EXPECT_EQ(units, degreesTo10E7th(degrees)) << degrees;
    EXPECT_DOUBLE_EQ(1.5, deg10E7thToDegrees(15000000));
    EXPECT_DOUBLE_EQ(-0.0000001, deg10E7thToDegrees(-1));
}

TEST(Navigation, NonFiniteValuesThrowTheRoundingError) {
    EXPECT_THROW(degreesTo10E7th(std::nan("")), boost::math::rounding_error);
    EXPECT_THROW(degreesTo10E7th(std::numeric_limits<double>::infinity()),
                 boost::math::rounding_error);
}

TEST(Navigation, MetricOffsetsAroundAnOrigin) {
    struct Case {
        gpsLocation position, origin;
        LocationXY offset;
    };
    // One degree of latitude is 60 nautical miles of 1852 m, so 111120 m. Longitude shrinks with
    // the cosine of the latitude: at 60 degrees one degree is half of that, 55560 m. Negative
    // differences keep their sign.
    const Case cases[] = {
        {{123456789, 98765432}, {123456789, 98765432}, {0, 0}},
        {{10000000, 0}, {0, 0}, {0, 111120}},
        {{600000000, 10000000}, {600000000, 0}, {55560, 0}},
        {{-5000000, -20000000}, {0, 0}, {-222240, -55560}},
    };
    for (const Case& c : cases) {
        const LocationXY offset = degrees10E7thToMetricXY(c.position, c.origin);
        EXPECT_EQ(c.offset.x, offset.x) << c.position.latitude;
        EXPECT_EQ(c.offset.y, offset.y) << c.position.latitude;
    }

    const gpsLocation north = metricXYToDegrees10E7th({0, 111120}, {0, 0});
    EXPECT_EQ(10000000, north.latitude);
    EXPECT_EQ(0, north.longitude);

    // There and back returns within the rounding of whole metres (about 1e-5 degree).
    const gpsLocation origin{601234567, 248765432};
    const gpsLocation position{601534567, 249765432};
    const gpsLocation back =
        metricXYToDegrees10E7th(degrees10E7thToMetricXY(position, origin), origin);
    // One metre is about 90 units of latitude (10000000 / 111120). Near 60 degrees a metre of
    // longitude covers about twice as many units, hence 180 below.
    EXPECT_LE(std::abs(back.latitude - position.latitude), 90);
    EXPECT_LE(std::abs(back.longitude - position.longitude), 180);

    // At a pole the scale is zero: the reverse conversion cannot be rounded.
    EXPECT_THROW(metricXYToDegrees10E7th({1, 0}, {900000000, 0}), boost::math::rounding_error);
}

TEST(Navigation, LocDiffAddsAbsoluteDifferences) {
    // |10 - 13| + |20 - 16| = 3 + 4 = 7, and swapping the two points changes nothing.
    EXPECT_EQ(7, locDiff({10, 20}, {13, 16}));
    EXPECT_EQ(7, locDiff({13, 16}, {10, 20}));
    EXPECT_EQ(0, locDiff({-5, 5}, {-5, 5}));
}

TEST(Navigation, WaypointsOfOneRoute) {
    std::string error;
    const ltjson::Json list = ltjson::Json::parse(
        R"([{"Routename":"Ridge","n":1},{"Routename":"ridge","n":2},{"n":3},
            {"Routename":5,"n":4},{"Routename":"Ridge","n":5},{"Routename":"","n":6}])",
        error);
    ASSERT_TRUE(error.empty()) << error;
    // The name is compared with case, so "ridge" does not match, and the hits keep the order of
    // the list.
    const auto ridge = getWaypointsForRoute(list, "Ridge");
    ASSERT_EQ(2u, ridge.size());
    EXPECT_EQ(1, ridge[0]["n"].int_value());
    EXPECT_EQ(5, ridge[1]["n"].int_value());
    // Without a string name a point belongs to the unnamed route.
    const auto unnamed = getWaypointsForRoute(list, "");
    // Three points count as unnamed: n 3 has no name, n 4 has a number for one, and n 6 has an
    // empty string.
    ASSERT_EQ(3u, unnamed.size());
    EXPECT_EQ(3, unnamed[0]["n"].int_value());
    EXPECT_TRUE(getWaypointsForRoute(list, "RIDGE").empty());
    // A single object is not a list, so it gives no waypoints even though its name matches.
    EXPECT_TRUE(
        getWaypointsForRoute(ltjson::Json::parse(R"({"Routename":"Ridge"})", error), "Ridge")
            .empty());
}
