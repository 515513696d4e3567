/*
 * Runs maskAppKey over a table of texts and expects the value after appkey= or AppKey= to become
 * ***, at each occurrence and even when empty, while the text from the next & or # on stays as it
 * was.
 */
#include "legacy/webservice/LogMask.h"

#include <gtest/gtest.h>

namespace {

TEST(LogMaskTest, TheApplicationKeyNeverShows) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"/devices/Q25/B?appkey=K&maxfirmwareversion=9.9.9",
         "/devices/Q25/B?appkey=***&maxfirmwareversion=9.9.9"},
        {"http://h/x?appkey=secret", "http://h/x?appkey=***"},
        {"http://h/x?AppKey=secret#f", "http://h/x?AppKey=***#f"},
        {"a?appkey=1&b=2&appkey=3", "a?appkey=***&b=2&appkey=***"},
        {"/devices/Q25/B?&maxfirmwareversion=9.9.9", "/devices/Q25/B?&maxfirmwareversion=9.9.9"},
        {"appkey=", "appkey=***"},
        {"no key here", "no key here"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.masked, Tether::maskAppKey(c.text)) << c.text;
}

}  // namespace
