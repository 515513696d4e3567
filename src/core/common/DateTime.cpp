/*
 * Converts between device date and time records, Boost calendar times and ISO 8601 text. Records
 * with a coarser time are first widened to the millisecond form, so one overload does the real
 * work in each direction and the others only adapt its input or result. The bool-returning
 * functions turn the date library's exceptions into a fixed fallback value, while the other
 * conversions let them through. Offsets from UTC are handled as signed seconds and share one
 * formatter.
 */
#include "core/common/DateTime.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>

#include <cstdio>
#include <cstdlib>

namespace Util {

namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;

const bpt::ptime epoch(bg::date(1970, 1, 1));

namespace {

constexpr const char* kFallbackText = "1980-01-01T00:00:00";

TimeHMMSec toMSec(const TimeHM& time) { return TimeHMMSec{time.hour, time.minute, 0}; }

TimeHMMSec toMSec(const TimeHMS& time) {
    // The field counts from the start of the minute, so second 59 becomes 59000.
    return TimeHMMSec{time.hour, time.minute, std::uint32_t{time.second} * 1000u};
}

// Any fraction of a second is cut off here, so a caller that wants rounding must round before the
// call.
std::string secondsText(const bpt::ptime& time) {
    const bpt::time_duration of = time.time_of_day();
    // Room for any int the compiler cannot rule out, though the fields stay two digits.
    char text[40];
    std::snprintf(text, sizeof text, "T%02d:%02d:%02d", static_cast<int>(of.hours()),
                  static_cast<int>(of.minutes()), static_cast<int>(of.seconds()));
    return bg::to_iso_extended_string(time.date()) + text;
}

// Sign, hours and minutes of an offset; seconds are dropped.
std::string offsetText(long long offsetSeconds, bool withColon) {
    // The sign is taken before the absolute value, so the division works on a positive number:
    // -12600 seconds gives '-' and 210 minutes, written -03:30 or -0330.
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long long minutes = std::llabs(offsetSeconds) / 60;
    char text[32];
    std::snprintf(text, sizeof text, withColon ? "%c%02lld:%02lld" : "%c%02lld%02lld", sign,
                  minutes / 60, minutes % 60);
    return text;
}

}  // namespace

std::string TimeToString(const bpt::ptime& time, bool withFraction) {
    // Infinities and not-a-date-time have no clock fields to format, so they leave as the
    // library's own words.
    if (time.is_special()) return bpt::to_simple_string(time);
    const bpt::time_duration fraction =
        bpt::microseconds(time.time_of_day().total_microseconds() % 1000000);
    if (!withFraction || fraction.total_microseconds() == 0) return secondsText(time);

    // Round to the millisecond first, so 999.5 ms carries into the next second.
    const long long micros = fraction.total_microseconds();
    const long long roundedMillis = (micros + 500) / 1000;
    // Taking the whole fraction off and adding the rounded one lets a carry run through minute,
    // hour and date: 23:59:59.9995 becomes 00:00:00 of the next day.
    const bpt::ptime rounded = time - fraction + bpt::milliseconds(roundedMillis);
    char text[8];
    // After a carry roundedMillis is 1000, and the remainder turns it into ".000".
    std::snprintf(text, sizeof text, ".%03lld", roundedMillis % 1000);
    return secondsText(rounded) + text;
}

bpt::ptime StringToTime(const std::string& text) {
    return boost::date_time::parse_delimited_time<bpt::ptime>(text, 'T');
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time) {
    // The date is checked on construction, so 30 February throws here before the time is looked
    // at.
    const bg::date day(date.year, date.month, date.day);
    // Durations are added up without a range check: hour 24 on 31 December 2022 gives midnight of
    // 1 January 2023.
    return bpt::ptime(day, bpt::hours(time.hour) + bpt::minutes(time.minute) +
                               bpt::milliseconds(time.millisecond));
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHM& time) {
    return DeviceTimeToTime(date, toMSec(time));
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time) {
    return DeviceTimeToTime(date, toMSec(time));
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time) {
    try {
        out = TimeToString(DeviceTimeToTime(date, time), true);
        return true;
    } catch (const std::exception&) {
        // The output is set on failure too, so it never keeps its earlier content. A record of
        // zeros ends up here, since month 0 does not exist.
        out = kFallbackText;
        return false;
    }
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time) {
    return DateTimeToString(out, date, toMSec(time));
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time) {
    return DateTimeToString(out, date, toMSec(time));
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time) {
    try {
        const bpt::ptime parsed = StringToTime(text);
        const bg::date day = parsed.date();
        const bpt::time_duration of = parsed.time_of_day();
        date = Date{static_cast<std::uint16_t>(day.year()),
                    static_cast<std::uint8_t>(day.month().as_number()),
                    static_cast<std::uint8_t>(day.day())};
        // The seconds field excludes the fraction, so 22:11:07.250 is stored as hour 22, minute 11
        // and 7000 milliseconds.
        time = TimeHMMSec{static_cast<std::uint8_t>(of.hours()),
                          static_cast<std::uint8_t>(of.minutes()),
                          static_cast<std::uint32_t>(of.seconds()) * 1000u};
        return true;
    } catch (const std::exception&) {
        date = Date{1980, 1, 1};
        time = TimeHMMSec{0, 0, 0};
        return false;
    }
}

bool StringToDateTime(const std::string& text, Date& date, TimeHM& time) {
    TimeHMMSec full{};
    const bool ok = StringToDateTime(text, date, full);
    // Copied without looking at the result, because a failed parse has already set the fallback
    // midnight.
    time = TimeHM{full.hour, full.minute};
    return ok;
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time) {
    TimeHMMSec full{};
    const bool ok = StringToDateTime(text, date, full);
    // Back from milliseconds to the second of the minute: 7000 gives 7.
    time = TimeHMS{full.hour, full.minute, static_cast<std::uint8_t>(full.millisecond / 1000)};
    return ok;
}

Date StringToDeviceDate(const std::string& text) {
    const bg::date day = bg::from_simple_string(text);
    return Date{static_cast<std::uint16_t>(day.year()),
                static_cast<std::uint8_t>(day.month().as_number()),
                static_cast<std::uint8_t>(day.day())};
}

int DateOffset(const std::string& from, const std::string& to) {
    // Negative when the second date is the earlier one: from 2022-10-24 to 2022-10-20 is -4.
    return static_cast<int>((bg::from_simple_string(to) - bg::from_simple_string(from)).days());
}

std::string DateStringByMonth(const bg::date& today, long months) {
    bg::date day = today;
    // Boost keeps month ends together: 31 January 2023 plus one month is 28 February, and 28
    // February 2023 plus one month is 31 March.
    if (months != 0) day += bg::months(months);
    return bg::to_iso_extended_string(day);
}

std::string DateStringByMonth(long months, bool local) {
    return DateStringByMonth(local ? bg::day_clock::local_day() : bg::day_clock::universal_day(),
                             months);
}

std::string ISO8601ExtendedLocalTime(const bpt::ptime& localTime, const bpt::ptime& utcTime) {
    const std::string text = bpt::to_iso_extended_string(localTime);
    const bpt::time_duration offset = localTime - utcTime;
    // If either time is special, the difference is too and has no hours to print, so the text goes
    // out without an offset.
    if (offset.is_special()) return text;
    return text + offsetText(offset.total_seconds(), false);
}

std::string ISO8601ExtendedLocalTime(long long utcSeconds, int offsetMinutes) {
    // 64-bit seconds: a signed 32-bit count would end in 2038.
    const long long localSeconds = utcSeconds + static_cast<long long>(offsetMinutes) * 60;
    // The shift is applied before formatting, so the text shows local clock time: 0 seconds with
    // 180 minutes gives 1970-01-01T03:00:00+03:00.
    const bpt::ptime local = epoch + bpt::seconds(static_cast<long>(localSeconds));
    return bpt::to_iso_extended_string(local) +
           offsetText(static_cast<long long>(offsetMinutes) * 60, true);
}

std::string ISO8601NonDashed(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    // Tells the date's dashes, which are dropped, from the offset's sign:
    // 2022-10-24T22:11:07-03:30 becomes 20221024T221107-0330. Text without a "T" loses all its
    // dashes.
    bool inTime = false;
    for (char c : text) {
        const bool letterOrDigit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == 'T') inTime = true;
        // After the "T" a dash can only be the sign of the offset.
        if (letterOrDigit || c == '+' || (c == '-' && inTime)) result += c;
    }
    return result;
}

}  // namespace Util
