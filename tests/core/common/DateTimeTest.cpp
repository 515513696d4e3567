/*
 * Fixed inputs go through the Util date and time functions, and the exact text, value or exception
 * is compared, so these cases pin formats as well as arithmetic. Most times build on one shared
 * noon constant plus an offset. Failure is reported in two ways: some parsers throw, while the
 * ones that fill output arguments return false and leave a 1980-01-01 fallback in them. No test
 * depends on the machine's clock or on another test.
 */
#include "core/common/DateTime.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <string>

namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;

namespace {
const bpt::ptime kNoon(bg::date(2022, 10, 24), bpt::hours(12));
}

TEST(DateTime, TimeToStringRoundsToMilliseconds) {
    struct {
        // Offset added to noon. Halves round up, so 1500 becomes 2 ms and 999600 becomes 1000 ms,
        // which is one more second. The fraction is left out only when the input has none: 400
        // rounds to 0 ms but still prints ".000".
        long long micros;
        const char* text;
    } const cases[] = {
        {0, "2022-10-24T12:00:00"},
        {250000, "2022-10-24T12:00:00.250"},
        {400, "2022-10-24T12:00:00.000"},
        {999600, "2022-10-24T12:00:01.000"},  // carries into the second
        {1999500, "2022-10-24T12:00:02.000"},
        {1500, "2022-10-24T12:00:00.002"},
    };
    for (const auto& c : cases) {
        const bpt::ptime t = kNoon + bpt::microseconds(c.micros);
        EXPECT_EQ(c.text, Util::TimeToString(t, true)) << c.micros;
    }
    // 100 microseconds before midnight rounds up to a full second, and the carry runs through
    // minute, hour, day, month and year.
    EXPECT_EQ(
        "2023-01-01T00:00:00.000",
        Util::TimeToString(
            bpt::ptime(bg::date(2022, 12, 31), bpt::hours(24) - bpt::microseconds(100)), true));
    EXPECT_EQ("2022-10-24T12:00:00", Util::TimeToString(kNoon + bpt::milliseconds(250), false));
    // Special values have no calendar fields to format, so they come back as Boost's names for
    // them, whichever flag is passed.
    EXPECT_EQ("not-a-date-time", Util::TimeToString(bpt::ptime(), false));
    EXPECT_EQ("+infinity", Util::TimeToString(bpt::ptime(bpt::pos_infin), false));
    EXPECT_EQ("-infinity", Util::TimeToString(bpt::ptime(bpt::neg_infin), true));
}

TEST(DateTime, StringToTimeNeedsTheSeparator) {
    EXPECT_EQ(kNoon + bpt::milliseconds(250), Util::StringToTime("2022-10-24T12:00:00.250"));
    // Slashes are accepted between the date parts, but the "T" before the time is required: a
    // space there throws.
    EXPECT_EQ(kNoon, Util::StringToTime("2022/10/24T12:00:00"));
    EXPECT_ANY_THROW(Util::StringToTime("2022-10-24 12:00:00"));
    EXPECT_ANY_THROW(Util::StringToTime("2022-13-24T12:00:00"));
    EXPECT_ANY_THROW(Util::StringToTime("garbage"));
}

TEST(DateTime, DeviceRecordsToTime) {
    const Date date{2022, 10, 24};
    EXPECT_EQ(kNoon + bpt::minutes(5), Util::DeviceTimeToTime(date, TimeHM{12, 5}));
    EXPECT_EQ(kNoon + bpt::seconds(7), Util::DeviceTimeToTime(date, TimeHMS{12, 0, 7}));
    // The third field holds seconds and milliseconds together: 7250 is 7 s and 250 ms.
    EXPECT_EQ(kNoon + bpt::milliseconds(7250),
              Util::DeviceTimeToTime(date, TimeHMMSec{12, 0, 7250}));
    // The hour is added to the date as a duration and not range checked, so 25:00 gives 01:00 on
    // the next day.
    EXPECT_EQ(bpt::ptime(bg::date(2022, 10, 25), bpt::hours(1)),
              Util::DeviceTimeToTime(date, TimeHM{25, 0}));
    // Impossible dates do throw. Boost's bad day, month and year exceptions all derive from
    // std::out_of_range.
    EXPECT_THROW(Util::DeviceTimeToTime(Date{2022, 2, 31}, TimeHM{0, 0}), std::out_of_range);
    EXPECT_THROW(Util::DeviceTimeToTime(Date{2022, 13, 1}, TimeHM{0, 0}), std::out_of_range);
    EXPECT_THROW(Util::DeviceTimeToTime(Date{0, 1, 1}, TimeHM{0, 0}), std::out_of_range);
}

TEST(DateTime, DateTimeToStringFallsBackOnImpossibleDates) {
    std::string text;
    EXPECT_TRUE(Util::DateTimeToString(text, Date{2022, 10, 24}, TimeHMS{22, 11, 7}));
    EXPECT_EQ("2022-10-24T22:11:07", text);
    EXPECT_TRUE(Util::DateTimeToString(text, Date{2022, 10, 24}, TimeHMMSec{22, 11, 7250}));
    EXPECT_EQ("2022-10-24T22:11:07.250", text);
    EXPECT_TRUE(Util::DateTimeToString(text, Date{2022, 10, 24}, TimeHM{22, 11}));
    EXPECT_EQ("2022-10-24T22:11:00", text);
    // On failure the text is overwritten too, so a caller that ignores the result gets the
    // fallback and not the previous value.
    EXPECT_FALSE(Util::DateTimeToString(text, Date{2022, 2, 31}, TimeHMS{1, 2, 3}));
    EXPECT_EQ("1980-01-01T00:00:00", text);
}

TEST(DateTime, StringToDateTimeDropsTheFraction) {
    Date date{};
    TimeHMMSec msec{};
    EXPECT_TRUE(Util::StringToDateTime("2022-10-24T22:11:07.250", date, msec));
    EXPECT_EQ(2022, date.year);
    EXPECT_EQ(10, date.month);
    EXPECT_EQ(24, date.day);
    EXPECT_EQ(22, msec.hour);
    EXPECT_EQ(11, msec.minute);
    // The text said 7.250 s. Only whole seconds survive, scaled to milliseconds: 7 * 1000.
    EXPECT_EQ(7000u, msec.millisecond);

    TimeHMS hms{};
    // The year lies past 2038, where signed 32-bit seconds run out.
    EXPECT_TRUE(Util::StringToDateTime("2039-01-02T03:04:05", date, hms));
    EXPECT_EQ(2039, date.year);
    EXPECT_EQ(5, hms.second);

    // Non-zero start values, so that the zeros checked below prove a failed parse overwrites its
    // outputs.
    TimeHM hm{9, 9};
    for (const char* bad : {"2022-10-24 22:11:07", "", "2022-02-30T00:00:00"}) {
        EXPECT_FALSE(Util::StringToDateTime(bad, date, hm)) << bad;
        EXPECT_EQ(1980, date.year);
        EXPECT_EQ(1, date.month);
        EXPECT_EQ(1, date.day);
        EXPECT_EQ(0, hm.hour);
        EXPECT_EQ(0, hm.minute);
    }
}

TEST(DateTime, DatesFromText) {
    const Date date = Util::StringToDeviceDate("2022-Oct-24");
    EXPECT_EQ(2022, date.year);
    EXPECT_EQ(10, date.month);
    EXPECT_EQ(24, date.day);
    EXPECT_EQ(2, Util::StringToDeviceDate("2022/February/28").month);
    EXPECT_ANY_THROW(Util::StringToDeviceDate("24.10.2022"));
    // The result is the second date minus the first: 20 - 24 = -4.
    EXPECT_EQ(-4, Util::DateOffset("2022-10-24", "2022-10-20"));
    EXPECT_EQ(366, Util::DateOffset("2024-01-01", "2025-01-01"));
    EXPECT_ANY_THROW(Util::DateOffset("2022-10-24", "nonsense"));
}

TEST(DateTime, MonthsFromAGivenDay) {
    // A day that the target month lacks is clipped to its last day, which is the 29th in leap year
    // 2024 and the 28th in 2023.
    EXPECT_EQ("2024-02-29", Util::DateStringByMonth(bg::date(2024, 1, 31), 1));
    EXPECT_EQ("2023-02-28", Util::DateStringByMonth(bg::date(2023, 1, 31), 1));
    EXPECT_EQ("2022-03-31", Util::DateStringByMonth(bg::date(2022, 4, 30), -1));  // end stays end
    EXPECT_EQ("2021-10-24", Util::DateStringByMonth(bg::date(2022, 10, 24), -12));
    EXPECT_EQ("2022-10-24", Util::DateStringByMonth(bg::date(2022, 10, 24), 0));
}

TEST(DateTime, ExtendedTextWithOffset) {
    const bpt::ptime utc(bg::date(2022, 10, 24), bpt::time_duration(19, 11, 7));
    // The offset is derived from the difference between the two arguments: 22:11:07 - 19:11:07
    // gives +0300.
    EXPECT_EQ("2022-10-24T22:11:07+0300", Util::ISO8601ExtendedLocalTime(utc + bpt::hours(3), utc));
    EXPECT_EQ("2022-10-24T19:11:07+0000", Util::ISO8601ExtendedLocalTime(utc, utc));
    EXPECT_EQ("2022-10-24T13:41:07-0530",
              Util::ISO8601ExtendedLocalTime(utc - bpt::minutes(330), utc));
    // Both arguments carry the same half second, so the difference is still exactly three hours. A
    // non-zero fraction prints with six digits.
    EXPECT_EQ("2022-10-24T22:11:07.500000+0300",
              Util::ISO8601ExtendedLocalTime(utc + bpt::hours(3) + bpt::milliseconds(500),
                                             utc + bpt::milliseconds(500)));

    // This overload takes UTC seconds since the epoch and an offset in minutes, and writes the
    // offset with a colon. For example, -330 is 5 h 30 min behind, giving -05:30.
    const long long seconds = (utc - Util::epoch).total_seconds();
    EXPECT_EQ("2022-10-24T22:11:07+03:00", Util::ISO8601ExtendedLocalTime(seconds, 180));
    EXPECT_EQ("2022-10-24T13:41:07-05:30", Util::ISO8601ExtendedLocalTime(seconds, -330));
    EXPECT_EQ("2022-10-24T19:11:07+00:00", Util::ISO8601ExtendedLocalTime(seconds, 0));
    // Past the end of signed 32-bit seconds.
    const bpt::ptime late(bg::date(2040, 6, 1), bpt::hours(12));
    EXPECT_EQ("2040-06-01T14:00:00+02:00",
              Util::ISO8601ExtendedLocalTime((late - Util::epoch).total_seconds(), 120));
}

TEST(DateTime, NonDashedKeepsTheOffsetSign) {
    EXPECT_EQ("20221024T221107+0300", Util::ISO8601NonDashed("2022-10-24T22:11:07+03:00"));
    // Only the dashes of the date go. The one before the offset is its sign, and losing it would
    // change the time meant.
    EXPECT_EQ("20221024T134107-0530", Util::ISO8601NonDashed("2022-10-24T13:41:07-05:30"));
    EXPECT_EQ("20221024T221107500000", Util::ISO8601NonDashed("2022-10-24T22:11:07.500000"));
    EXPECT_EQ("20221024", Util::ISO8601NonDashed("2022-10-24"));
}
