/*
 * Turns a row of the rule table into the two change dates of a year and their times of day, and
 * from those decides whether a given moment lies in daylight saving. The queries that take a rule
 * pick their row through ruleRow, and nthWeekday finds change days by way of the day count and
 * weekday functions. Change times are in local standard time, so daylightsavingGetDSTCorrection2
 * first moves its UTC input by the standard offset. A period whose start falls later in the year
 * than its end runs over New Year, and the comparisons handle both orders.
 */
#include "core/common/QelDaylightSaving.h"

namespace qel {

// clang-format off
const std::int8_t i8RuleTable[kDstRuleCount][10] = {
    {0,  0, 0,  0,  0, 0,  0,  0,  0,  0},
    {1,  3, 1, -1, 10, 1, -1,  3,  1, 60},
    {1,  3, 1, -1, 10, 1, -1,  2,  2, 60},
    {1,  3, 1, -1, 10, 1, -1,  2,  4, 60},
    {1,  3, 1, -1, 10, 1, -1,  1,  0, 60},
    {1,  9, 1,  1,  4, 1,  1,  1,  2, 60},
    {1,  3, 1,  2, 11, 1,  1,  1,  2, 60},
    {1,  3, 1,  2, 11, 1,  1,  2,  0, 60},
    {1,  4, 1,  1, 10, 1, -1,  1,  2, 60},
    {1, 10, 1,  1,  3, 1,  4,  1,  0, 60},
    {1,  3, 6, -1, 10, 6, -1,  1,  0, 60},
    {1, 10, 1,  1,  4, 1,  1,  2,  2, 60},
    {1, 10, 1,  1,  4, 1,  1,  1,  2, 30},
    {1,  9, 1, -1,  4, 1,  1,  3, 14, 60},
    {1, 11, 1,  1,  1, 1, -2,  1,  2, 60},
    {2,  0, 0,  0,  0, 0,  0,  1,  2, 60},
    {3,  0, 0,  0,  0, 0,  0,  1,  0, 60},
    {4,  0, 0,  0,  0, 0,  0,  1,  0, 60},
    {5,  0, 0,  0,  0, 0,  0,  2, 22, 60},
    {6,  0, 0,  0,  0, 0,  0,  2,  0, 60},
    {7, 11, 1,  1,  2, 1,  3,  1,  0, 60},
    {1,  3, 6, -1,  9, 6, -1, -3, 19, 60},
    {8,  0, 0,  0,  0, 0,  0,  1,  0, 60},
    {1,  8, 7,  2,  5, 7,  2,  1, 22, 60},
};
// clang-format on

namespace {

// These index the ten columns of i8RuleTable, so their order must follow the table's.
enum Field {
    kType,
    kStartMonth,
    kStartWeekday,
    kStartWeek,
    kEndMonth,
    kEndWeekday,
    kEndWeek,
    kMode,
    kHour,
    kShift
};

constexpr std::uint8_t kSunday = 1;
constexpr std::uint8_t kFriday = 6;

const std::int8_t* ruleRow(std::int8_t rule) {
    // Row 0 has type 0 and shift 0, so an out-of-range rule such as -1 acts as no daylight saving
    // instead of reading outside the table.
    return i8RuleTable[(rule < 0 || rule >= kDstRuleCount) ? 0 : rule];
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day comes last. Each 400-year era has 146097 days. For 7 November 2006: era 5, year 6 of the
    // era, day 251, giving 5 * 146097 + 2442 = 732927.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe);
}

std::uint8_t gregorianDaysInMonth(std::int16_t year, std::uint8_t month) {
    static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && daylightsavingIsLeapYear(year)) return 29;
    return kDays[month - 1];
}

std::uint8_t weekdayOf(std::int16_t year, std::uint8_t month, std::uint8_t day) {
    return daylightsavingGetWeekdayIndex(daylightsavingDateToDayCount(year, month, day));
}

// Day of the month of the week'th (1 to 4, or -1 last, -2 second to last) such weekday.
std::uint8_t nthWeekday(std::int16_t year, std::uint8_t month, std::uint8_t weekday,
                        std::int8_t week) {
    if (week > 0) {
        // In March 2024 the 1st is a Friday (6): the first Sunday is 1 + (1 - 6 + 7) % 7 = 3, and
        // week 2 gives 10. Adding 7 keeps the remainder from going negative.
        std::uint8_t first = 1 + (weekday - weekdayOf(year, month, 1) + 7) % 7;
        return static_cast<std::uint8_t>(first + 7 * (week - 1));
    }
    std::uint8_t lastDay = gregorianDaysInMonth(year, month);
    // Counts back from the month's end. 31 October 2024 is a Thursday (5), so the last Sunday is
    // 31 - (5 - 1 + 7) % 7 = 27, and week -2 gives 20.
    std::uint8_t last = lastDay - (weekdayOf(year, month, lastDay) - weekday + 7) % 7;
    return static_cast<std::uint8_t>(last - 7 * (-week - 1));
}

std::uint8_t firstSundayOnOrAfter(std::int16_t year, std::uint8_t month, std::uint8_t day) {
    return static_cast<std::uint8_t>(day + (kSunday - weekdayOf(year, month, day) + 7) % 7);
}

void setDates(std::int8_t dates[4], int startMonth, int startDay, int endMonth, int endDay) {
    dates[0] = static_cast<std::int8_t>(startMonth);
    dates[1] = static_cast<std::int8_t>(startDay);
    dates[2] = static_cast<std::int8_t>(endMonth);
    dates[3] = static_cast<std::int8_t>(endDay);
}

// Whether the end of the type-4 period moves one week earlier. This signed 8-bit comparison
// defines the rule: the years it moves are part of it, so it stays as it is.
bool type4EndsEarly(std::int16_t year, int startMonth, int startDay, int endDay) {
    std::uint32_t a = (1461u * static_cast<std::uint32_t>(year) + 604u) / 4u;
    a -= static_cast<std::uint32_t>(year / 100);
    a -= static_cast<std::uint32_t>(year / 400);
    std::uint32_t startBase = startMonth == 3 ? 122u : 153u;
    auto s = static_cast<std::int8_t>(
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(startDay) + a + startBase + 249u));
    auto e = static_cast<std::int8_t>(
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(endDay) + a + 73u));
    // The real span is 209 or 216 days, more than a signed byte holds, so the result depends on
    // where s and e wrap. In 2021 s is -122 and e is 94: the difference of 216 moves the end from
    // 29 to 22 October. In 2025 s is 61 and e is 21: the difference is -40 and 31 October stays.
    return e - s > 209;
}

TimeHM wrapMinutes(int minutes) {
    minutes %= 24 * 60;
    // The remainder of a negative number is negative in C++: -60 becomes 1380, which is 23:00.
    if (minutes < 0) minutes += 24 * 60;
    return TimeHM{static_cast<std::uint8_t>(minutes / 60), static_cast<std::uint8_t>(minutes % 60)};
}

int minutesOf(const TimeHM& t) { return t.hour * 60 + t.minute; }

}  // namespace

bool daylightsavingIsLeapYear(std::int16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int32_t daylightsavingDateToDayCount(std::int16_t year, std::uint8_t month, std::uint8_t day) {
    static const std::int64_t kDayZero = daysFromCivil(2006, 11, 7);
    return static_cast<std::int32_t>(daysFromCivil(year, month, day) - kDayZero);
}

std::uint8_t daylightsavingGetWeekdayIndex(std::int32_t dayCount) {
    // Day 5 (12 November 2006) was a Sunday.
    int index = (dayCount - 5) % 7;
    // Dates before day 5 leave a negative remainder: day 0 gives -5, then 2, and returns 3, a
    // Tuesday.
    if (index < 0) index += 7;
    return static_cast<std::uint8_t>(index + 1);
}

void daylightsavingGetDSTDates(std::int16_t year, std::int8_t rule, std::int8_t dates[4]) {
    const std::int8_t* r = ruleRow(rule);
    switch (r[kType]) {
        case 1:
        case 7: {
            int startDay = nthWeekday(year, r[kStartMonth], r[kStartWeekday], r[kStartWeek]);
            int endDay = nthWeekday(year, r[kEndMonth], r[kEndWeekday], r[kEndWeek]);
            // Type 7 uses the weekday columns like type 1 but ends a week later in the listed
            // years: in 2026 the third Sunday of February, the 15th, becomes the 22nd.
            if (r[kType] == 7 &&
                (year == 2015 || year == 2023 || year == 2026 || year == 2034 || year == 2037)) {
                endDay += 7;
            }
            setDates(dates, r[kStartMonth], startDay, r[kEndMonth], endDay);
            return;
        }
        case 2:
            setDates(dates, 3, nthWeekday(year, 3, kSunday, -1) - 2, 10,
                     nthWeekday(year, 10, kSunday, -1));
            return;
        case 3:
            if (year % 4 == 0) {
                setDates(dates, 3, 21, 9, 21);
            } else {
                setDates(dates, 3, 22, 9, 22);
            }
            return;
        case 4: {
            int startMonth = 3;
            int startDay = nthWeekday(year, 3, kFriday, -1) + 1;
            // A last Friday on 31 March, as in 2023, puts the following day at 32, which becomes 1
            // April.
            if (startDay > 31) {
                startMonth = 4;
                startDay -= 31;
            }
            int endDay = nthWeekday(year, 10, kFriday, -1);
            if (type4EndsEarly(year, startMonth, startDay, endDay)) endDay -= 7;
            setDates(dates, startMonth, startDay, 10, endDay);
            return;
        }
        case 5:
            setDates(dates, 3, nthWeekday(year, 3, kSunday, -1) - 1, 10,
                     nthWeekday(year, 10, kSunday, -1) - 1);
            return;
        case 6:
            if (weekdayOf(year, 4, 1) == kFriday) {
                setDates(dates, 4, 1, 10, nthWeekday(year, 10, kFriday, -1));
            } else {
                setDates(dates, 3, nthWeekday(year, 3, kFriday, -1), 10,
                         nthWeekday(year, 10, kFriday, -1));
            }
            return;
        case 8:
            setDates(dates, 8, firstSundayOnOrAfter(year, 8, 9), 5,
                     firstSundayOnOrAfter(year, 5, 9));
            return;
        default:
            setDates(dates, 0, 0, 0, 0);
            return;
    }
}

void daylightsavingGetDSTTimes(std::int16_t offsetMinutes, std::int8_t rule, TimeHM times[2]) {
    const std::int8_t* r = ruleRow(rule);
    const int hourMinutes = r[kHour] * 60;
    switch (r[kMode]) {
        case 1:
            times[0] = wrapMinutes(hourMinutes);
            // In this mode the end hour is read on the daylight clock, so the shift is taken off
            // to reach standard time: row 6 starts at 02:00 and ends at 01:00.
            times[1] = wrapMinutes(hourMinutes - r[kShift]);
            return;
        case 2:
            times[0] = wrapMinutes(hourMinutes);
            times[1] = times[0];
            return;
        case 3:
            times[0] = wrapMinutes(hourMinutes + offsetMinutes);
            times[1] = times[0];
            return;
        case -3:
            times[0] = wrapMinutes(hourMinutes + offsetMinutes);
            times[1] = wrapMinutes(minutesOf(times[0]) - 3 * 60);
            return;
        default:
            times[0] = TimeHM{0, 0};
            times[1] = TimeHM{0, 0};
            return;
    }
}

std::int8_t daylightsavingGetDSTMinutes(std::int8_t rule) { return ruleRow(rule)[kShift]; }

std::int16_t daylightsavingGetDSTCorrection2(const Date& utcDate, const TimeHM& utcTime,
                                             std::int16_t offsetMinutes, std::int8_t rule) {
    const std::int8_t* r = ruleRow(rule);
    if (r[kType] == 0) return 0;

    Date local = utcDate;
    TimeHMS localTime{utcTime.hour, utcTime.minute, 0};
    // The year used below comes from the shifted date, since near New Year the local year can
    // differ from the UTC year.
    timeHmsAddInt32(localTime, local, std::int32_t{offsetMinutes} * 60);
    const TimeHM localHM{localTime.hour, localTime.minute};

    std::int8_t dates[4];
    daylightsavingGetDSTDates(local.year, rule, dates);
    TimeHM times[2];
    daylightsavingGetDSTTimes(offsetMinutes, rule, times);

    const std::int32_t startCount = daylightsavingDateToDayCount(
        local.year, static_cast<std::uint8_t>(dates[0]), static_cast<std::uint8_t>(dates[1]));
    const std::int32_t endCount = daylightsavingDateToDayCount(
        local.year, static_cast<std::uint8_t>(dates[2]), static_cast<std::uint8_t>(dates[3]));
    // An end at midnight on the daylight clock is 23:00 standard time on the day before. Row 9
    // gives 00:00 and 23:00, so its span loses one day.
    const bool endsDayEarly = timeHmCmp(times[0], times[1]) < 0;
    const auto d = static_cast<std::int16_t>(
        daylightsavingDateToDayCount(local.year, local.month, local.day) - startCount);
    const auto span = static_cast<std::int16_t>(endCount - startCount - (endsDayEarly ? 1 : 0));

    bool inDst;
    if (d == 0) {
        inDst = timeHmCmp(localHM, times[0]) >= 0;
    } else if (d == span) {
        // Daylight saving holds on the last day until the end time.
        inDst = timeHmCmp(localHM, times[1]) < 0;
    } else if (span > 0) {
        inDst = d > 0 && d < span;
    } else {
        // A negative span means a period over New Year. Row 11 in 2024 starts on 6 October and
        // ends on 7 April, so span is -182: 1 January (d = -279) is inside, 1 July (d = -97) is
        // outside.
        inDst = d > 0 || d < span;
    }
    return inDst ? r[kShift] : 0;
}

std::uint8_t daylightsavingGetDSTCorrection(std::int16_t year, std::uint8_t month, std::uint8_t day,
                                            std::int8_t rule) {
    if (ruleRow(rule)[kType] == 0) return 0;
    std::int8_t dates[4];
    daylightsavingGetDSTDates(year, rule, dates);
    // Month * 100 + day puts dates of one year in order. The start day counts as daylight saving
    // and the end day does not: row 6 in 2024 gives 310 and 1103.
    const int date = month * 100 + day;
    const int start = dates[0] * 100 + dates[1];
    const int end = dates[2] * 100 + dates[3];
    if (end > start) return date >= start && date < end ? 1 : 0;
    return date >= start || date < end ? 1 : 0;
}

void daylightsavingsGetDSTLocalDateTimes(std::int16_t year, std::int16_t offsetMinutes,
                                         std::int8_t rule, Date dates[4], TimeHM times[4]) {
    std::int8_t days[4];
    daylightsavingGetDSTDates(year, rule, days);
    TimeHM changes[2];
    daylightsavingGetDSTTimes(offsetMinutes, rule, changes);
    const std::int32_t shiftSeconds = std::int32_t{daylightsavingGetDSTMinutes(rule)} * 60;

    dates[0] = Date{year, static_cast<std::uint8_t>(days[0]), static_cast<std::uint8_t>(days[1])};
    times[0] = changes[0];
    dates[2] = Date{year, static_cast<std::uint8_t>(days[2]), static_cast<std::uint8_t>(days[3])};
    times[2] = changes[1];
    // A start time below the end time again means that the end falls on the day before. Row 9 in
    // 2024 ends on 24 March, so this stores 23 March 23:00, and the shift below carries it to 24
    // March 00:00.
    if (timeHmCmp(changes[0], changes[1]) < 0) dateDec(dates[2]);

    for (int i = 0; i < 4; i += 2) {
        Date date = dates[i];
        TimeHMS time{times[i].hour, times[i].minute, 0};
        timeHmsAddInt32(time, date, shiftSeconds);
        dates[i + 1] = date;
        times[i + 1] = TimeHM{time.hour, time.minute};
    }
}

}  // namespace qel
