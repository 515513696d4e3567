/*
 * Checks the UTC offset found for a local date and time in the process's time zone, and the
 * fallback for text that does not parse.
 */
#include "legacy/model/base/TimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "legacy/model/base/ModelTestSupport.h"

namespace {

using modeltest::ZoneGuard;

TEST(TimeZone, OffsetsOfZones) {
    // Helsinki appears in summer and winter because the offset must be the one valid on the given
    // date, not today's. St_Johns covers a negative offset that is not a whole hour.
    const struct {
        const char* zone;
        const char* local;
        const char* offset;
    } cases[] = {
        {"Asia/Kolkata", "2015-07-01T12:00:00", "+05:30"},
        {"Asia/Kolkata", "2015-01-01T00:00:00", "+05:30"},
        {"Asia/Kolkata", "1999-12-31T23:59:59.250", "+05:30"},
        {"Europe/Helsinki", "2015-07-01T12:00:00", "+03:00"},
        {"Europe/Helsinki", "2015-01-15T12:00:00", "+02:00"},
        {"America/St_Johns", "2015-01-15T12:00:00", "-03:30"},
        {"UTC", "2015-07-01T12:00:00", "+00:00"},
        // 03:30 on the day clocks go from 03:00 to 04:00 does not exist; once normalised it
        // lies after the change.
        {"Europe/Helsinki", "2015-03-29T03:30:00", "+03:00"},
    };
    for (const auto& c : cases) {
        // Destroyed at the end of each round, so the old zone is back before the next case.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(Vellum::TimeZone::getTimeZone(c.local), c.offset) << c.zone << " " << c.local;
    }
}

TEST(TimeZone, TextThatDoesNotParseGivesUtcAndOneError) {
    // A zone away from UTC, so +00:00 can only be the fallback. 30 February is refused, not moved
    // on into March.
    ZoneGuard zone("Europe/Helsinki");
    for (const char* text : {"2015-13-01T00:00:00", "2015-02-30T00:00:00", "yesterday", ""}) {
        modeltest::LogCapture log;
        EXPECT_EQ(Vellum::TimeZone::getTimeZone(text), "+00:00") << text;
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "TimeZone::getTimeZone: Error parsing date time '" +
                                                 std::string(text) + "'"),
                  1u)
            << text;
        EXPECT_EQ(log.total(), 1u);
    }
}

}  // namespace
