/*
 * Pins the daylight saving functions with tables of known results, going from the dates a rule
 * gives in a year, through the local change times, to the correction at a UTC instant or on a
 * whole day. Rules are plain numbers, and standard offsets are given in minutes. The tests call
 * free functions and share no state, so they can run in any order. The last one covers the date
 * and time stepping that carries across days, months and years.
 */
#include "core/common/QelDate.h"
#include "core/common/QelDaylightSaving.h"

#include <gtest/gtest.h>

#include <set>

using namespace qel;

namespace {

// Holds the four results in the order in which the function writes them. Four zeros mean that the
// rule has no change dates.
struct DatesCase {
    int year;
    int rule;
    int startMonth, startDay, endMonth, endDay;
};

}  // namespace

TEST(QelDaylightSaving, DatesOfTheRuleTypes) {
    // Both dates belong to the given year even where the start month is the later one. Rule 22 in
    // 2020 ends on 10 May and starts on 9 August, so daylight saving runs across the New Year.
    const DatesCase cases[] = {
        {2020, 0, 0, 0, 0, 0},    {2020, 1, 3, 29, 10, 25},  {2020, 6, 3, 8, 11, 1},
        {2020, 14, 11, 1, 1, 19}, {2020, 15, 3, 27, 10, 25}, {2020, 16, 3, 21, 9, 21},
        {2021, 16, 3, 22, 9, 22}, {2020, 18, 3, 28, 10, 24}, {2020, 19, 3, 27, 10, 30},
        {2016, 19, 4, 1, 10, 28}, {2022, 19, 4, 1, 10, 28},  {2020, 20, 11, 1, 2, 16},
        {2026, 20, 11, 1, 2, 22}, {2020, 22, 8, 9, 5, 10},   {2021, 22, 8, 15, 5, 9},
        {2020, 23, 8, 8, 5, 9},   {2020, 24, 0, 0, 0, 0},    {2020, -1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Filled with 9 so that an expected zero proves the function wrote it.
        std::int8_t dates[4] = {9, 9, 9, 9};
        daylightsavingGetDSTDates(static_cast<std::int16_t>(c.year),
                                  static_cast<std::int8_t>(c.rule), dates);
        EXPECT_EQ(c.startMonth, dates[0]) << c.year << " rule " << c.rule;
        EXPECT_EQ(c.startDay, dates[1]) << c.year << " rule " << c.rule;
        EXPECT_EQ(c.endMonth, dates[2]) << c.year << " rule " << c.rule;
        EXPECT_EQ(c.endDay, dates[3]) << c.year << " rule " << c.rule;
    }
}

TEST(QelDaylightSaving, TypeSevenAndTypeFourMoveTheirEndsInTheListedYears) {
    std::set<int> laterEnds;
    std::set<int> earlierEnds;
    for (int year = 2007; year <= 2070; ++year) {
        std::int8_t rule20[4];
        daylightsavingGetDSTDates(static_cast<std::int16_t>(year), 20, rule20);
        // A third Sunday falls on day 15 to 21, so a larger day is a fourth Sunday: 2026 ends on
        // 22 February, as in the table above.
        if (rule20[3] > 21) laterEnds.insert(year);  // past the third Sunday
        std::int8_t rule17[4];
        daylightsavingGetDSTDates(static_cast<std::int16_t>(year), 17, rule17);
        // In a month of 31 days the last Friday falls on day 25 to 31.
        if (rule17[3] < 25) earlierEnds.insert(year);  // not the last Friday
        // The start is the Saturday after the last Friday of March.
        EXPECT_EQ(7, daylightsavingGetWeekdayIndex(daylightsavingDateToDayCount(
                         static_cast<std::int16_t>(year), static_cast<std::uint8_t>(rule17[0]),
                         static_cast<std::uint8_t>(rule17[1]))));
    }
    // Whole sets are compared, so a year too many fails just like a missing one.
    EXPECT_EQ((std::set<int>{2015, 2023, 2026, 2034, 2037}), laterEnds);
    EXPECT_EQ((std::set<int>{2014, 2021, 2033, 2054, 2061}), earlierEnds);
}

TEST(QelDaylightSaving, ChangeTimesByMode) {
    // Times are in local standard time, so an end at 02:00 daylight time reads 01:00, and 01:30
    // under the half-hour rule 12. Rules 13 and 21 stay at fixed UTC times and move with the
    // offset: rule 21 starts at 22:00 for 180 minutes, and two hours later, at 00:00, for 300.
    // Just the hour and minute wrap here; no day is reported.
    struct {
        int offset, rule;
        TimeHM start, end;
    } const cases[] = {
        {60, 1, {2, 0}, {2, 0}},     {120, 2, {2, 0}, {2, 0}},   {-300, 6, {2, 0}, {1, 0}},
        {-240, 9, {0, 0}, {23, 0}},  {600, 12, {2, 0}, {1, 30}}, {720, 13, {2, 0}, {2, 0}},
        {180, 21, {22, 0}, {19, 0}}, {300, 21, {0, 0}, {21, 0}}, {0, 0, {0, 0}, {0, 0}},
        {630, 13, {0, 30}, {0, 30}},
    };
    for (const auto& c : cases) {
        TimeHM times[2];
        daylightsavingGetDSTTimes(static_cast<std::int16_t>(c.offset),
                                  static_cast<std::int8_t>(c.rule), times);
        EXPECT_EQ(0, timeHmCmp(c.start, times[0])) << "rule " << c.rule;
        EXPECT_EQ(0, timeHmCmp(c.end, times[1])) << "rule " << c.rule;
    }
}

// Takes a UTC date and time and returns minutes. The start minute already counts as daylight
// saving and the end minute no longer does. In the New Year case 20:00 UTC plus 600 minutes is
// 06:00 on 1 January 2020, so the rule has to be looked up for the local year.
TEST(QelDaylightSaving, CorrectionAtInstants) {
    // Rule 1 at +01:00 in 2020: 01:00 UTC on 29 March to 01:00 UTC on 25 October.
    EXPECT_EQ(0, daylightsavingGetDSTCorrection2({2020, 3, 29}, {0, 59}, 60, 1));
    EXPECT_EQ(60, daylightsavingGetDSTCorrection2({2020, 3, 29}, {1, 0}, 60, 1));
    EXPECT_EQ(60, daylightsavingGetDSTCorrection2({2020, 10, 25}, {0, 59}, 60, 1));
    EXPECT_EQ(0, daylightsavingGetDSTCorrection2({2020, 10, 25}, {1, 0}, 60, 1));
    // A UTC instant on 31 December that is already the next year locally.
    EXPECT_EQ(60, daylightsavingGetDSTCorrection2({2019, 12, 31}, {20, 0}, 600, 11));
    EXPECT_EQ(0, daylightsavingGetDSTCorrection2({2020, 6, 1}, {0, 0}, 600, 0));
    EXPECT_EQ(60, daylightsavingGetDSTMinutes(1));
    // Rule 12 shifts by half an hour; the number 30, in contrast, gets no shift at all.
    EXPECT_EQ(30, daylightsavingGetDSTMinutes(12));
    EXPECT_EQ(0, daylightsavingGetDSTMinutes(30));
}

// Returns 1 or 0, not minutes. With no time of day to go by, the start day counts in full and the
// end day not at all. Rule 11 covers January but not July.
TEST(QelDaylightSaving, WholeDayCorrection) {
    EXPECT_EQ(0, daylightsavingGetDSTCorrection(2020, 3, 28, 1));
    EXPECT_EQ(1, daylightsavingGetDSTCorrection(2020, 3, 29, 1));
    EXPECT_EQ(1, daylightsavingGetDSTCorrection(2020, 10, 24, 1));
    EXPECT_EQ(0, daylightsavingGetDSTCorrection(2020, 10, 25, 1));
    EXPECT_EQ(1, daylightsavingGetDSTCorrection(2020, 1, 10, 11));
    EXPECT_EQ(0, daylightsavingGetDSTCorrection(2020, 7, 10, 11));
    EXPECT_EQ(0, daylightsavingGetDSTCorrection(2020, 7, 10, 0));
}

TEST(QelDaylightSaving, LocalDateTimesOfAPeriod) {
    Date dates[4];
    TimeHM times[4];
    daylightsavingsGetDSTLocalDateTimes(2020, 60, 1, dates, times);
    // Each change is given twice, first in standard and then in daylight time: entries 0 and 1 are
    // the start, entries 2 and 3 the end.
    const Date expectedDates[4] = {{2020, 3, 29}, {2020, 3, 29}, {2020, 10, 25}, {2020, 10, 25}};
    const TimeHM expectedTimes[4] = {{2, 0}, {3, 0}, {2, 0}, {3, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(expectedDates[i].month, dates[i].month) << i;
        EXPECT_EQ(expectedDates[i].day, dates[i].day) << i;
        EXPECT_EQ(0, timeHmCmp(expectedTimes[i], times[i])) << i;
    }
    // Ends at 00:00 daylight time: 23:00 standard on the Saturday, then midnight.
    daylightsavingsGetDSTLocalDateTimes(2020, -240, 9, dates, times);
    EXPECT_EQ(3, dates[2].month);
    EXPECT_EQ(21, dates[2].day);
    EXPECT_EQ(23, times[2].hour);
    EXPECT_EQ(22, dates[3].day);
    EXPECT_EQ(0, times[3].hour);
}

TEST(QelDaylightSaving, DayCountsAndWeekdays) {
    // Day 0 is Tuesday 7 November 2006, and weekdays run from 1 for Sunday to 7 for Saturday.
    // Earlier days have negative counts: day -3 would leave a remainder below zero in plain C++
    // arithmetic, so it has to be wrapped up to 7.
    EXPECT_EQ(0, daylightsavingDateToDayCount(2006, 11, 7));
    EXPECT_EQ(5, daylightsavingDateToDayCount(2006, 11, 12));
    EXPECT_EQ(1, daylightsavingGetWeekdayIndex(5));   // Sunday
    EXPECT_EQ(3, daylightsavingGetWeekdayIndex(0));   // Tuesday
    EXPECT_EQ(7, daylightsavingGetWeekdayIndex(-3));  // Saturday 4 November 2006
    EXPECT_EQ(366,
              daylightsavingDateToDayCount(2009, 1, 1) - daylightsavingDateToDayCount(2008, 1, 1));
    // The century rule holds here: 2000 is divisible by 400, 2100 is not.
    EXPECT_TRUE(daylightsavingIsLeapYear(2000));
    EXPECT_FALSE(daylightsavingIsLeapYear(2100));
    EXPECT_TRUE(daylightsavingIsLeapYear(2024));
}

TEST(QelDate, SteppingAndCarries) {
    EXPECT_EQ(29, dateDaysInMonth({2100, 2, 1}));  // no century rule
    EXPECT_EQ(28, dateDaysInMonth({2023, 2, 1}));
    // Months outside 1 to 12 have 0 days.
    EXPECT_EQ(0, dateDaysInMonth({2023, 13, 1}));
    EXPECT_EQ(0, dateDaysInMonth({2023, 0, 1}));

    Date date{2023, 12, 31};
    dateInc(date);
    EXPECT_EQ(2024, date.year);
    EXPECT_EQ(1, date.month);
    EXPECT_EQ(1, date.day);
    dateDec(date);
    EXPECT_EQ(2023, date.year);
    EXPECT_EQ(31, date.day);
    date = {2024, 3, 1};
    dateDec(date);
    EXPECT_EQ(29, date.day);

    TimeHMS time{0, 0, 30};
    date = {2024, 1, 1};
    timeHmsAddInt32(time, date, -31);  // one second before midnight of the previous day
    EXPECT_EQ(2023, date.year);
    EXPECT_EQ(31, date.day);
    EXPECT_EQ(23, time.hour);
    EXPECT_EQ(59, time.minute);
    EXPECT_EQ(59, time.second);
    // From 23:59:59 on 31 December one second reaches midnight of 1 January, and the two days then
    // lead to 3 January.
    timeHmsAddInt32(time, date, 2 * 86400 + 1);
    EXPECT_EQ(2024, date.year);
    EXPECT_EQ(3, date.day);
    EXPECT_EQ(0, time.hour);
    EXPECT_EQ(0, time.second);

    EXPECT_EQ(-1, uint8Cmp(1, 2));
    // The hour decides before the minute: 02:00 is later than 01:59 although its minute is
    // smaller.
    EXPECT_EQ(1, timeHmCmp({2, 0}, {1, 59}));
    EXPECT_EQ(-1, timeHmCmp({1, 0}, {1, 1}));
    EXPECT_EQ(0, timeHmCmp({1, 1}, {1, 1}));
}
