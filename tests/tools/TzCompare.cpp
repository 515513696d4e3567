// Compares the built-in zone table with the system's time-zone database for a hand-mapped
// sample of zones, every quarter hour from 2007 to 2037, and lists the intervals where the
// UTC offsets differ. A report for people, not a test: the built-in table is what devices
// use and stays as it is where today's database differs.
//
// Usage: tz_compare [first year] [last year]

#include "core/common/QelTimeZone.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One row of the comparison: the same place under its name in each of the two sources.
struct Mapping {
    const char* builtIn;  // external name of the built-in zone
    const char* database;
};

// A row whose name either source does not know is reported and skipped, so a misspelt name shows
// up in the output and does not stop the run. The order here is the order of the report.
const Mapping kSample[] = {
    {"FR_Paris", "Europe/Paris"},
    {"GB_London", "Europe/London"},
    {"FI_Helsinki", "Europe/Helsinki"},
    {"PT_Lisbon", "Europe/Lisbon"},
    {"PT_Ponta Delgada", "Atlantic/Azores"},
    {"RU_Moscow", "Europe/Moscow"},
    {"RU_Kaliningrad", "Europe/Kaliningrad"},
    {"RU_Samara", "Europe/Samara"},
    {"RU_Simferopol", "Europe/Simferopol"},
    {"TR_Istanbul", "Europe/Istanbul"},
    {"UA_Kiev", "Europe/Kyiv"},
    {"BY_Minsk", "Europe/Minsk"},
    {"MA_Casablanca", "Africa/Casablanca"},
    {"EH_El Aaiun", "Africa/El_Aaiun"},
    {"ES_Ceuta", "Africa/Ceuta"},
    {"EG_Cairo", "Africa/Cairo"},
    {"NA_Windhoek", "Africa/Windhoek"},
    {"LY_Tripoli", "Africa/Tripoli"},
    {"SD_Khartoum", "Africa/Khartoum"},
    {"ZA_Johannesburg", "Africa/Johannesburg"},
    {"NG_Lagos", "Africa/Lagos"},
    {"US_New York", "America/New_York"},
    {"US_Chicago", "America/Chicago"},
    {"US_Denver", "America/Denver"},
    {"US_Phoenix", "America/Phoenix"},
    {"US_Los Angeles", "America/Los_Angeles"},
    {"US_Anchorage", "America/Anchorage"},
    {"US_Adak", "America/Adak"},
    {"US_Honolulu", "Pacific/Honolulu"},
    {"CA_Toronto", "America/Toronto"},
    {"CA_Vancouver", "America/Vancouver"},
    {"CA_St Johns", "America/St_Johns"},
    {"CA_Regina", "America/Regina"},
    {"CU_Havana", "America/Havana"},
    {"MX_Mexico City", "America/Mexico_City"},
    {"MX_Chihuahua", "America/Chihuahua"},
    {"MX_Tijuana", "America/Tijuana"},
    {"MX_Cancún", "America/Cancun"},
    {"CL_Santiago", "America/Santiago"},
    {"CL_Easter Island", "Pacific/Easter"},
    {"PY_Asuncion", "America/Asuncion"},
    {"BR_São Paulo", "America/Sao_Paulo"},
    {"BR_Campo Grande", "America/Campo_Grande"},
    {"AR_Buenos Aires", "America/Argentina/Buenos_Aires"},
    {"VE_Caracas", "America/Caracas"},
    {"GL_Nuuk", "America/Nuuk"},
    {"GL_Scoresbysund", "America/Scoresbysund"},
    {"PM_Saint - Pierre", "America/Miquelon"},
    {"HT_Port - au - Prince", "America/Port-au-Prince"},
    {"BM_Hamilton", "Atlantic/Bermuda"},
    {"IR_Tehran", "Asia/Tehran"},
    {"IL_Jerusalem", "Asia/Jerusalem"},
    {"JO_Amman", "Asia/Amman"},
    {"LB_Beirut", "Asia/Beirut"},
    {"PS_Gaza", "Asia/Gaza"},
    {"SY_Damascus", "Asia/Damascus"},
    {"AE_Dubai", "Asia/Dubai"},
    {"IN_Kolkata", "Asia/Kolkata"},
    {"NP_Kathmandu", "Asia/Kathmandu"},
    {"MM_Rangoon", "Asia/Yangon"},
    {"KP_Pyongyang", "Asia/Pyongyang"},
    {"CN_Shanghai", "Asia/Shanghai"},
    {"JP_Tokyo", "Asia/Tokyo"},
    {"AZ_Baku", "Asia/Baku"},
    {"KZ_Almaty", "Asia/Almaty"},
    {"MN_Ulaanbaatar", "Asia/Ulaanbaatar"},
    {"RU_Vladivostok", "Asia/Vladivostok"},
    {"AU_Sydney", "Australia/Sydney"},
    {"AU_Adelaide", "Australia/Adelaide"},
    {"AU_Brisbane", "Australia/Brisbane"},
    {"AU_Perth", "Australia/Perth"},
    {"AU_Eucla", "Australia/Eucla"},
    {"AU_Lord Howe", "Australia/Lord_Howe"},
    {"NZ_Auckland", "Pacific/Auckland"},
    {"NZ_Chatham Islands", "Pacific/Chatham"},
    {"FJ_Nadi", "Pacific/Fiji"},
    {"TO_Nukualofa", "Pacific/Tongatapu"},
    {"WS_Apia", "Pacific/Apia"},
    {"AQ_McMurdo", "Antarctica/McMurdo"},
    {"AQ_Palmer", "Antarctica/Palmer"},
    {"KI_Kiritimati", "Pacific/Kiritimati"},
    {"UT_UTC + 05 : 45", "Etc/GMT"},  // deliberately different: shows the report works
};

// Takes seconds since 1970 in UTC and prints to the minute, which loses nothing for instants on
// the quarter-hour grid: 1167609600 gives "2007-01-01 00:00".
std::string formatInstant(std::int64_t seconds) {
    return date::format("%Y-%m-%d %H:%M", date::sys_seconds{std::chrono::seconds{seconds}});
}

// Splits off the sign first, so that it survives when the hours are zero and appears only once:
// -1800 gives "-00:30", and -12600 gives 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30". Seconds
// beyond the full minute are dropped.
std::string formatOffset(std::int32_t seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    const std::int32_t magnitude = seconds < 0 ? -seconds : seconds;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace date;
    const int firstYear = argc > 1 ? std::atoi(argv[1]) : 2007;
    const int lastYear = argc > 2 ? std::atoi(argv[2]) : 2037;
    const auto begin = sys_seconds{sys_days{year{firstYear} / January / 1}};
    // The last year is included: the end is the first instant of the year after it and is itself
    // not compared. With the defaults the range runs up to 2038-01-01 00:00.
    const auto end = sys_seconds{sys_days{year{lastYear + 1} / January / 1}};
    // In seconds. A change that falls between two steps is seen at the next one, so the reported
    // bounds are multiples of a quarter hour.
    constexpr std::int64_t kStep = 15 * 60;

    std::printf("Built-in zones against tzdata %s, %d to %d, UTC, every 15 minutes\n",
                get_tzdb().version.c_str(), firstYear, lastYear);
    int zonesDiffering = 0;
    for (const Mapping& mapping : kSample) {
        const qel::TimeZone::Id id = qel::TimeZone::parseNameToId(mapping.builtIn);
        // Ids from kCount upwards are not zones; here they mean that the name was not found, and
        // such an id must not reach getOffset_s().
        if (id >= qel::TimeZone::kCount) {
            std::printf("%s: not in the built-in table\n", mapping.builtIn);
            continue;
        }
        const time_zone* zone = nullptr;
        // locate_zone() reports an unknown name by throwing. Catching it here lets the remaining
        // zones still be compared.
        try {
            zone = locate_zone(mapping.database);
        } catch (const std::exception& e) {
            std::printf("%s: %s not in tzdata (%s)\n", mapping.builtIn, mapping.database, e.what());
            continue;
        }

        // A stretch in which both offsets stay constant and differ from each other. The bounds are
        // UTC seconds, with from included and to excluded; the offsets are seconds to add to UTC.
        struct Interval {
            std::int64_t from, to;
            std::int32_t builtIn, database;
        };
        std::vector<Interval> intervals;
        // End of the period for which databaseOffset holds. It starts at 0, so with the default
        // range the first step already does a lookup.
        std::int64_t cachedUntil = 0;
        std::int32_t databaseOffset = 0;
        for (std::int64_t t = begin.time_since_epoch().count(); t < end.time_since_epoch().count();
             t += kStep) {
            // The default range has 11323 days of 96 steps, about 1.09 million per zone, so the
            // database is asked only when t leaves the period of the last answer. The end of a
            // period belongs to the next one, hence >= and not >.
            if (t >= cachedUntil) {
                const sys_info info = zone->get_info(sys_seconds{std::chrono::seconds{t}});
                databaseOffset = static_cast<std::int32_t>(info.offset.count());
                cachedUntil = info.end.time_since_epoch().count();
            }
            // Both offsets must be for the same UTC instant and have the same sign convention,
            // positive east of Greenwich, since they are compared directly.
            const std::int32_t builtInOffset = qel::TimeZone::getOffset_s(id, t);
            if (builtInOffset == databaseOffset) continue;
            // Extends the last interval only if it ends exactly here and both offsets are
            // unchanged. Differences at 01:00, 01:15 and 01:30 with the same offsets become one
            // interval from 01:00 to 01:45; a matching step in between, or a change of either
            // offset, starts a new one.
            if (!intervals.empty() && intervals.back().to == t &&
                intervals.back().builtIn == builtInOffset &&
                intervals.back().database == databaseOffset) {
                intervals.back().to = t + kStep;
            } else {
                // The new interval already covers the whole step, so a difference seen at a single
                // step is listed as 15 minutes long.
                intervals.push_back({t, t + kStep, builtInOffset, databaseOffset});
            }
        }
        if (intervals.empty()) {
            std::printf("%-22s %-32s same\n", mapping.builtIn, mapping.database);
            continue;
        }
        // Counts zones, not intervals: a zone with many differing stretches adds one.
        ++zonesDiffering;
        std::printf("%-22s %-32s %zu intervals differ\n", mapping.builtIn, mapping.database,
                    intervals.size());
        for (const Interval& i : intervals) {
            std::printf("    %s .. %s  built-in %s  tzdata %s\n", formatInstant(i.from).c_str(),
                        formatInstant(i.to).c_str(), formatOffset(i.builtIn).c_str(),
                        formatOffset(i.database).c_str());
        }
    }
    // The total is the size of the whole sample, so rows skipped above because a name was unknown
    // are included in it.
    std::printf("%d of %zu zones differ\n", zonesDiffering, sizeof kSample / sizeof kSample[0]);
    // Differences do not change the exit code, as they are a finding to read and not a failure.
    return 0;
}
