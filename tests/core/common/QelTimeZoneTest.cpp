/*
 * Checks the mapping between zone ids and external names, and the UTC offset in seconds that a
 * zone has at a given UTC instant. Expected change instants are worked out with Boost.Date_Time
 * rather than with the daylight saving code under test, and each is probed one minute before and
 * exactly at the change. The local change times of the rules are converted to UTC by hand in the
 * tests. The last test covers timegm, for which it temporarily changes the TZ variable of the
 * process.
 */
#include "core/common/QelDaylightSaving.h"
#include "core/common/QelTime.h"
#include "core/common/QelTimeZone.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;
using qel::TimeZone;

namespace {

// Counts from the start of 1970. Boost's ptime carries no zone, so the time zone of the host has
// no influence.
std::int64_t utcSeconds(const bg::date& day, int hour, int minute) {
    const bpt::ptime t(day, bpt::hours(hour) + bpt::minutes(minute));
    return (t - bpt::ptime(bg::date(1970, 1, 1))).total_seconds();
}

bg::date lastWeekday(int year, int month, bg::greg_weekday weekday) {
    return bg::last_day_of_the_week_in_month(weekday, month).get_date(year);
}

// n counts from 1, matching the values of Boost's week_num.
bg::date nthWeekday(int year, int month, bg::greg_weekday weekday, int n) {
    using Nth = bg::nth_day_of_the_week_in_month;
    return Nth(static_cast<Nth::week_num>(n), weekday, month).get_date(year);
}

// An ASSERT cannot be used in a function that returns a value, so an unknown name is reported here
// and the test goes on with kCount.
TimeZone::Id id(const char* name) {
    TimeZone::Id zone = TimeZone::parseNameToId(name);
    EXPECT_LT(zone, TimeZone::kCount) << name;
    return zone;
}

// Checks that the offset is `before` one minute ahead of the change and `after` at it.
void expectChange(TimeZone::Id zone, std::int64_t at, int before, int after,
                  const std::string& what) {
    // The first check catches a change that comes too early, the second one that comes too late.
    EXPECT_EQ(before, TimeZone::getOffset_s(zone, at - 60)) << what;
    EXPECT_EQ(after, TimeZone::getOffset_s(zone, at)) << what;
}

}  // namespace

TEST(QelTimeZone, ParsesExternalNames) {
    const TimeZone::Id helsinki = TimeZone::parseNameToId("FI_Helsinki");
    ASSERT_LT(helsinki, TimeZone::kCount);
    // The table holds the city first and the two-letter code last, while the external form is
    // code, underscore, city.
    EXPECT_STREQ("HelsinkiFI", TimeZone::cityWithId[helsinki]);
    // The name has to match in full and in case. The table's own spelling is refused as well.
    for (const char* bad :
         {"Helsinki", "fi_Helsinki", "", "FI_Helsink", "FI_HelsinkiX", "FI", "HelsinkiFI"}) {
        EXPECT_EQ(TimeZone::kCount, TimeZone::parseNameToId(bad)) << bad;
    }
    EXPECT_EQ(TimeZone::kCount, TimeZone::parseNameToId(nullptr));
    // The blanks around the sign and the colon belong to the external name. The ids checked here
    // rise with the offset, from -12:00 at 378 to +14:00 at 416.
    EXPECT_EQ(401, TimeZone::parseNameToId("UT_UTC + 05 : 45"));
    EXPECT_EQ(378, TimeZone::parseNameToId("UT_UTC - 12 : 00"));
    EXPECT_EQ(416, TimeZone::parseNameToId("UT_UTC + 14 : 00"));
    EXPECT_STREQ("BJ", TimeZone::getShortName(TimeZone::parseNameToId("BJ_Porto - Novo")));
    EXPECT_STREQ("", TimeZone::getShortName(TimeZone::kCount));
}

TEST(QelTimeZone, EveryNameRoundTripsThroughItsExternalForm) {
    for (TimeZone::Id zone = 0; zone < TimeZone::kCount; ++zone) {
        char buffer[TimeZone::kNameBufferSize];
        // Leaves no zero byte in the buffer, so the terminator that strlen finds has to come from
        // idToString.
        std::memset(buffer, 'x', sizeof buffer);
        TimeZone::idToString(zone, buffer);
        ASSERT_LT(std::strlen(buffer), sizeof buffer);
        // This also shows that names are unique: of two ids sharing a name, one would come back as
        // the other.
        EXPECT_EQ(zone, TimeZone::parseNameToId(buffer)) << buffer;
    }
    char buffer[TimeZone::kNameBufferSize] = "unchanged";
    // An unknown id has to overwrite the old text with an empty string, and the null buffer below
    // has to be accepted.
    TimeZone::idToString(TimeZone::kCount, buffer);
    EXPECT_STREQ("", buffer);
    TimeZone::idToString(0, nullptr);
}

TEST(QelTimeZone, FixedOffsetZonesAndUnknownIds) {
    const std::int64_t summer = utcSeconds(bg::date(2024, 7, 1), 12, 0);
    const std::int64_t winter = utcSeconds(bg::date(2024, 1, 1), 12, 0);
    for (std::int64_t at : {summer, winter}) {
        // Zone 401 is +05:45, and 5 * 3600 + 45 * 60 = 20700. Asking in summer and in winter shows
        // that no daylight saving is added.
        EXPECT_EQ(20700, TimeZone::getOffset_s(401, at));
        EXPECT_EQ(-34200, TimeZone::getOffset_s(381, at));
        EXPECT_EQ(19800, TimeZone::getOffset_s(id("IN_Kolkata"), at));
        EXPECT_EQ(-10800, TimeZone::getOffset_s(id("AQ_Palmer"), at));  // its rule is -1
        // Ids out of range give offset 0, which a caller cannot tell from UTC.
        EXPECT_EQ(0, TimeZone::getOffset_s(TimeZone::kCount, at));
        EXPECT_EQ(0, TimeZone::getOffset_s(0xFFFF, at));
    }
}

TEST(QelTimeZone, EuropeanRuleChangesAtOneUtcEveryYear) {
    const TimeZone::Id paris = id("FR_Paris");
    for (int year = 2007; year <= 2099; ++year) {
        const std::string what = "year " + std::to_string(year);
        // 01:00 UTC is 02:00 standard time in Paris, for the start as well as the end.
        expectChange(paris, utcSeconds(lastWeekday(year, 3, bg::Sunday), 1, 0), 3600, 7200, what);
        expectChange(paris, utcSeconds(lastWeekday(year, 10, bg::Sunday), 1, 0), 7200, 3600, what);
    }
}

TEST(QelTimeZone, NorthAmericanRuleEveryYear) {
    const TimeZone::Id newYork = id("US_New York");
    for (int year = 2007; year <= 2099; ++year) {
        const std::string what = "year " + std::to_string(year);
        // At -05:00 the start at 02:00 standard time is 07:00 UTC. The end at 02:00 daylight time
        // is 01:00 standard time, hence 06:00 UTC.
        expectChange(newYork, utcSeconds(nthWeekday(year, 3, bg::Sunday, 2), 7, 0), -18000, -14400,
                     what);
        expectChange(newYork, utcSeconds(nthWeekday(year, 11, bg::Sunday, 1), 6, 0), -14400, -18000,
                     what);
    }
}

TEST(QelTimeZone, SouthernRuleChangesTheDayBeforeInUtc) {
    const TimeZone::Id sydney = id("AU_Sydney");
    EXPECT_EQ(39600, TimeZone::getOffset_s(sydney, utcSeconds(bg::date(2024, 1, 15), 0, 0)));
    EXPECT_EQ(36000, TimeZone::getOffset_s(sydney, utcSeconds(bg::date(2024, 7, 15), 0, 0)));
    for (int year = 2007; year <= 2099; ++year) {
        const std::string what = "year " + std::to_string(year);
        const bg::days day(1);
        // At +10:00, 02:00 standard time on the Sunday is 16:00 UTC on Saturday, so one day is
        // taken off. April is the end and October the start, because the period runs across the
        // New Year.
        expectChange(sydney, utcSeconds(nthWeekday(year, 4, bg::Sunday, 1) - day, 16, 0), 39600,
                     36000, what);
        expectChange(sydney, utcSeconds(nthWeekday(year, 10, bg::Sunday, 1) - day, 16, 0), 36000,
                     39600, what);
    }
}

TEST(QelTimeZone, HalfHourShiftAndWrappedChangeTimes) {
    const TimeZone::Id lordHowe = id("AU_Lord Howe");
    // Summer is 11 hours and winter 10.5 hours ahead, a shift of 1800 seconds.
    EXPECT_EQ(39600, TimeZone::getOffset_s(lordHowe, utcSeconds(bg::date(2024, 1, 15), 0, 0)));
    EXPECT_EQ(37800, TimeZone::getOffset_s(lordHowe, utcSeconds(bg::date(2024, 7, 15), 0, 0)));

    qel::TimeHM times[2];
    // 14:00 UTC plus 720 minutes is 26:00, which has to come out as 02:00.
    qel::daylightsavingGetDSTTimes(720, 13, times);
    EXPECT_EQ(2, times[0].hour);
    EXPECT_EQ(2, times[1].hour);
    // Auckland: 02:00 standard on the last Sunday of September is 14:00 UTC the day before.
    const TimeZone::Id auckland = id("NZ_Auckland");
    expectChange(auckland, utcSeconds(lastWeekday(2024, 9, bg::Sunday) - bg::days(1), 14, 0), 43200,
                 46800, "Auckland start");
    expectChange(auckland, utcSeconds(nthWeekday(2024, 4, bg::Sunday, 1) - bg::days(1), 14, 0),
                 46800, 43200, "Auckland end");
}

// Rules whose end at 00:00 daylight time is 23:00 standard time on the day before: daylight
// saving must hold until that time on both sides of UTC.
TEST(QelTimeZone, MidnightEndsHoldUntilTheEndTime) {
    const TimeZone::Id asuncion = id("PY_Asuncion");  // -04:00, ends the 4th Sunday of March
    for (int year : {2010, 2024, 2037}) {
        const bg::date end = nthWeekday(year, 3, bg::Sunday, 4);
        // Midnight daylight time at -03:00 is 03:00 UTC on the same date. The start below is
        // midnight standard time at -04:00, hence 04:00 UTC.
        expectChange(asuncion, utcSeconds(end, 3, 0), -10800, -14400, "Asuncion end");
        const bg::date start = nthWeekday(year, 10, bg::Sunday, 1);
        expectChange(asuncion, utcSeconds(start, 4, 0), -14400, -10800, "Asuncion start");
    }
    const TimeZone::Id damascus = id("SY_Damascus");  // +02:00, last Fridays of March, October
    for (int year : {2010, 2024, 2037}) {
        // East of UTC the date moves back: midnight daylight time at +03:00 is 21:00 UTC on
        // Thursday. The start, midnight at +02:00, is 22:00 UTC on Thursday.
        const bg::date end = lastWeekday(year, 10, bg::Friday) - bg::days(1);
        expectChange(damascus, utcSeconds(end, 21, 0), 10800, 7200, "Damascus end");
        const bg::date start = lastWeekday(year, 3, bg::Friday) - bg::days(1);
        expectChange(damascus, utcSeconds(start, 22, 0), 7200, 10800, "Damascus start");
    }
}

TEST(QelTimeZone, TimegmIsIndependentOfTheHostZone) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned. Afterwards the old
    // pointer is just tested for null.
    const std::string saved = old ? old : "";
    // In this zone 24 October lies in daylight saving, so a conversion that used the host zone
    // would be four hours off.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so 9 is October.
    parts.tm_year = 2022 - 1900;
    parts.tm_mon = 9;
    parts.tm_mday = 24;
    parts.tm_hour = 19;
    parts.tm_min = 11;
    parts.tm_sec = 7;
    parts.tm_isdst = -1;
    const std::time_t t = qel::timegm(&parts);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An empty TZ would mean UTC, so a variable that was not set before has to be removed
        // again.
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(utcSeconds(bg::date(2022, 10, 24), 19, 11) + 7, t);
}
