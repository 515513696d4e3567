#pragma once

#include <string>

namespace Vellum {

// The offset from UTC that this computer's own time zone applies at a local date and time.
class TimeZone {
public:
    static const char* const defaultTz;  // "+00:00"

    // "YYYY-MM-DDTHH:MM:SS[.fff]" local time to "+hh:mm" or "-hh:mm". Text that does not parse
    // gives defaultTz and an ERROR line. A local time that does not exist (skipped by a
    // daylight-saving change) is normalised first and gets the offset then in force.
    static std::string getTimeZone(const std::string& localDateTime);
};

}  // namespace Vellum
