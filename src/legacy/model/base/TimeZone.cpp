/*
 * Works out the host's UTC offset at a local time by letting the C library apply the system's zone
 * rules. The text is parsed into calendar fields, mktime turns these into an instant, and
 * localtime_r with strftime reads back the offset at that instant.
 */
#include "legacy/model/base/TimeZone.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"

namespace Vellum {

const char* const TimeZone::defaultTz = "+00:00";

std::string TimeZone::getTimeZone(const std::string& localDateTime) {
    boost::posix_time::ptime parsed;
    try {
        parsed = Util::StringToTime(localDateTime);
        // Special values hold no usable calendar fields, so they take the same path as text that
        // fails to parse.
        if (parsed.is_special()) throw std::out_of_range("not a date and time");
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TimeZone::getTimeZone: Error parsing date time '%s': %s",
                     localDateTime.c_str(), e.what());
        return defaultTz;
    }
    const auto date = parsed.date();
    const auto time = parsed.time_of_day();
    std::tm calendar{};
    calendar.tm_year = static_cast<int>(date.year()) - 1900;
    calendar.tm_mon = static_cast<int>(date.month()) - 1;
    calendar.tm_mday = static_cast<int>(date.day());
    calendar.tm_hour = static_cast<int>(time.hours());
    calendar.tm_min = static_cast<int>(time.minutes());
    calendar.tm_sec = static_cast<int>(time.seconds());
    // A negative value makes mktime decide whether daylight saving applies; 0 would treat summer
    // times as standard time.
    calendar.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&calendar);

    std::tm local{};
    char text[16] = {};
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%z", &local) == 0)
        return defaultTz;
    std::string offset(text);
    // "%z" yields "+0530"; the colon goes in after the sign and two hour digits, giving "+05:30".
    if (offset.size() > 3) offset.insert(3, ":");
    return offset;
}

}  // namespace Vellum
