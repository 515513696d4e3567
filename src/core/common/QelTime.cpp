#include "core/common/QelTime.h"

#include <time.h>

namespace qel {

std::time_t mktimep(std::tm* time) { return std::mktime(time); }

std::tm* localtimep(const std::time_t* time, std::tm* result) {
    return ::localtime_r(time, result);
}

std::tm* gmtimep(const std::time_t* time, std::tm* result) { return ::gmtime_r(time, result); }

std::time_t timegm(std::tm* time) {
    const std::time_t t = mktimep(time);
    std::tm utc{};
    if (gmtimep(&t, &utc) == nullptr) return t;
    // gmtime marks its result as standard time; let mktime find the host's daylight saving,
    // or the result is an hour off all summer.
    utc.tm_isdst = -1;
    return 2 * t - mktimep(&utc);
}

}  // namespace qel
