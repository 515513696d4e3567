#include "platform/regex/Pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {
namespace {

TEST(PatternTest, MatchesWholeTextsInEcmaScriptSyntax) {
    const struct {
        const char* pattern;
        const char* text;
        Pattern::Match match;
    } cases[] = {
        {R"(.*\.kbm)", "logs/2024/f.kbm", Pattern::Match::Yes},
        {R"(.*\.kbm)", "logs/g.kbm.bak", Pattern::Match::No},  // the whole text, not a part
        {R"(kbm)", "a.kbm", Pattern::Match::No},
        {R"((?!tmp/).*\.json)", "settings/a.json", Pattern::Match::Yes},
        {R"((?!tmp/).*\.json)", "tmp/a.json", Pattern::Match::No},
        {R"(\d{3}-[a-f]+)", "123-beef", Pattern::Match::Yes},
        {R"(a|b)", "b", Pattern::Match::Yes},
        {"", "", Pattern::Match::Yes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, Pattern(c.pattern).matchWhole(c.text)) << c.pattern << " " << c.text;
    }
}

TEST(PatternTest, BadExpressionsThrow) {
    for (const char* bad : {"([", "a{2,1}", "*a", "(?<", "\\"}) {
        EXPECT_THROW(Pattern{bad}, std::invalid_argument) << bad;
    }
}

// Backtracking that would take ages ends with no answer; a long text does not overflow the
// stack.
TEST(PatternTest, RunawayMatchingEndsAndLongTextsAreSafe) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Pattern::Match::TooComplex, Pattern("(a|aa)*c").matchWhole(std::string(60, 'a')));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string longName(100000, 'n');
    EXPECT_EQ(Pattern::Match::No, Pattern(".*x").matchWhole(longName));
    EXPECT_EQ(Pattern::Match::Yes, Pattern(".*x").matchWhole(longName + "x"));
    EXPECT_EQ(Pattern::Match::Yes, Pattern("(n|m)*").matchWhole(std::string(1000, 'n')));
}

}  // namespace
}  // namespace platform
