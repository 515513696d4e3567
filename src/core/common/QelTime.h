#pragma once

#include <ctime>

// Thin wrappers of the C library's time functions, so the calendar code has one place that
// touches the host's clock and zone.
namespace qel {

std::time_t mktimep(std::tm* time);
std::tm* localtimep(const std::time_t* time, std::tm* result);
std::tm* gmtimep(const std::time_t* time, std::tm* result);

// Seconds since 1970 of a broken-down UTC time, computed through the host's local zone:
// exact except around the host's own daylight-saving changes.
std::time_t timegm(std::tm* time);

}  // namespace qel
