#pragma once

#include <cstdint>

// Plain calendar records of the embedded calendar. They need no time-zone database.
namespace qel {

struct Date {
    std::int16_t year;
    std::uint8_t month;  // 1 to 12
    std::uint8_t day;
};

struct TimeHM {
    std::uint8_t hour;
    std::uint8_t minute;
};

struct TimeHMS {
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

// Days of the date's month; February has 29 days in every year divisible by 4 (no century
// rule: the calendar serves 2007 to 2099). 0 for a month outside 1 to 12.
std::uint8_t dateDaysInMonth(const Date& date);

// One day forward or back, carrying into month and year.
void dateInc(Date& date);
void dateDec(Date& date);

// Adds signed seconds to the time of day and moves the date by the days carried.
void timeHmsAddInt32(TimeHMS& time, Date& date, std::int32_t seconds);

// Three-way comparisons: -1, 0 or 1.
int uint8Cmp(std::uint8_t a, std::uint8_t b);
int timeHmCmp(const TimeHM& a, const TimeHM& b);

}  // namespace qel
