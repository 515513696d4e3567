#pragma once

#include <cmath>
#include <cstdint>
#include <exception>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// What the exercise finalisation and the timeline output share about a move's summary: the
// header's extreme values with the sample field each belongs to, and device times.
namespace Logging {
namespace summary {

constexpr double kMinMaxTolerance = 0.2;  // seconds between a header time and its sample

struct MinMaxRow {
    const char* sampleKey;
    const char* valueKey;
    const char* timeKey;
};

constexpr MinMaxRow kMinMaxRows[] = {
    {"Speed", "Speed.Max", "Speed.MaxTime"},
    {"Altitude", "Altitude.Max", "Altitude.MaxTime"},
    {"Altitude", "Altitude.Min", "Altitude.MinTime"},
    {"HR", "HR.Max", "HR.MaxTime"},
    {"HR", "HR.Min", "HR.MinTime"},
    {"Temperature", "Temperature.Max", "Temperature.MaxTime"},
    {"Temperature", "Temperature.Min", "Temperature.MinTime"},
    {"Cadence", "Cadence.Max", "Cadence.MaxTime"},
};

// `base` plus whole milliseconds; not-a-date-time when the base is not a time or the sum
// leaves the calendar (device times may be anything).
inline boost::posix_time::ptime plusMilliseconds(const boost::posix_time::ptime& base, double ms) {
    if (base.is_special() || !(std::fabs(ms) < 1e14)) return boost::posix_time::ptime();
    try {
        const boost::posix_time::ptime sum =
            base + boost::posix_time::milliseconds(static_cast<std::int64_t>(std::trunc(ms)));
        // The sum itself is unchecked: a day the calendar cannot hold throws only when read.
        (void)sum.date();
        return sum;
    } catch (const std::exception&) {
        return boost::posix_time::ptime();
    }
}

}  // namespace summary
}  // namespace Logging
