/*
 * Checks that SystemEvents::line yields exactly one output line for a text holding line breaks or
 * other control bytes, with the escaped text at its end.
 */
#include "resources/legacy/SystemEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace KDX {
namespace {

TEST(SystemEventsLine, ATextWithLineBreaksStaysOneLineWithItsBreaksEscaped) {
    struct Case {
        std::string text;
        std::string written;
    } const cases[] = {
        {"plain text", "plain text"},
        {"first\nsecond", "first\\nsecond"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("x\x01y\x7Fz", 5), "x\\x01y\\x7Fz"},
        {"\n\n", "\\n\\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Case& each : cases) {
        const std::string line = SystemEvents::line(5, 0, 0x2001, each.text);
        EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << each.written;
        EXPECT_EQ('\n', line.back());
        // Only the tail is compared, whatever fields precede it; the size check keeps the
        // subtraction below from wrapping.
        const std::string tail = " : " + each.written + "\n";
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << line;
    }
}

}  // namespace
}  // namespace KDX
