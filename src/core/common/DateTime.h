#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

// Packed date and time records as devices keep them.
struct Date {
    std::uint16_t year;
    std::uint8_t month;  // 1 to 12
    std::uint8_t day;    // 1 to 31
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

struct TimeHMMSec {
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint32_t millisecond;  // from the start of the minute: 7 s 250 ms is 7250
};

// Conversions between device records, calendar times (no time zone) and ISO 8601 text.
namespace Util {

extern const boost::posix_time::ptime epoch;  // 1970-01-01 00:00:00

// YYYY-MM-DDTHH:MM:SS, with ".mmm" (rounded to the millisecond) when asked for and the time
// has a fraction of a second.
std::string TimeToString(const boost::posix_time::ptime& time, bool withFraction);

// Date and time joined by "T"; throws the date library's errors on bad text.
boost::posix_time::ptime StringToTime(const std::string& text);

// Throws the date library's out-of-range errors for a date that does not exist. Hour and
// minute are not range-checked: they carry into later days.
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHM& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time);

// On a date that does not exist: "1980-01-01T00:00:00" and false.
bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time);

// Drops the fraction of a second. On bad text: 1980-01-01 00:00:00 and false.
bool StringToDateTime(const std::string& text, Date& date, TimeHM& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time);

// Year-month-day text (the month as number or English name); throws on bad text.
Date StringToDeviceDate(const std::string& text);

// Days from the first date to the second; throws on bad text.
int DateOffset(const std::string& from, const std::string& to);

// Today (local or UTC) moved by whole calendar months, as YYYY-MM-DD.
std::string DateStringByMonth(long months, bool local);
// The same from a given day.
std::string DateStringByMonth(const boost::gregorian::date& today, long months);

// Local time with its offset from UTC: 2022-10-24T22:11:07+0300.
std::string ISO8601ExtendedLocalTime(const boost::posix_time::ptime& localTime,
                                     const boost::posix_time::ptime& utcTime);
// 2022-10-24T22:11:07+03:00.
std::string ISO8601ExtendedLocalTime(long long utcSeconds, int offsetMinutes);

// Keeps letters, digits, "+" and the sign of a negative offset: 20221024T221107+0300.
std::string ISO8601NonDashed(const std::string& text);

}  // namespace Util
