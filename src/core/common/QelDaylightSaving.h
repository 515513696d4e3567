#pragma once

#include "core/common/QelDate.h"

#include <cstdint>

// Built-in daylight-saving rules. The supported years are 2007 to 2099.
namespace qel {

constexpr int kDstRuleCount = 24;

// Per rule: type; start month, weekday, week; end month, weekday, week; time mode; hour;
// shift in minutes. Weekdays run 1 (Sunday) to 7 (Saturday); week 1 to 4 counts from the
// start of the month, -1 is the last and -2 the second-to-last such weekday.
extern const std::int8_t i8RuleTable[kDstRuleCount][10];

// Start month, start day, end month, end day of the rule in that year; all 0 without a rule.
void daylightsavingGetDSTDates(std::int16_t year, std::int8_t rule, std::int8_t dates[4]);

// Start and end time of day, in local standard time, for a standard offset in minutes.
void daylightsavingGetDSTTimes(std::int16_t offsetMinutes, std::int8_t rule, TimeHM times[2]);

// Minutes to add at the given UTC date and time: 0 or the rule's shift.
std::int16_t daylightsavingGetDSTCorrection2(const Date& utcDate, const TimeHM& utcTime,
                                             std::int16_t offsetMinutes, std::int8_t rule);

// 1 when the whole day lies in daylight saving, else 0.
std::uint8_t daylightsavingGetDSTCorrection(std::int16_t year, std::uint8_t month, std::uint8_t day,
                                            std::int8_t rule);

std::int8_t daylightsavingGetDSTMinutes(std::int8_t rule);

// Local start, start after the clock moves forward, end, and end after adding the shift.
void daylightsavingsGetDSTLocalDateTimes(std::int16_t year, std::int16_t offsetMinutes,
                                         std::int8_t rule, Date dates[4], TimeHM times[4]);

// Gregorian day count with day 0 on 7 November 2006.
std::int32_t daylightsavingDateToDayCount(std::int16_t year, std::uint8_t month, std::uint8_t day);

// Weekday 1 (Sunday) to 7 (Saturday) of a day count.
std::uint8_t daylightsavingGetWeekdayIndex(std::int32_t dayCount);

bool daylightsavingIsLeapYear(std::int16_t year);

}  // namespace qel
