#include "platform/regex/Pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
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

// Patterns of nested quantifiers among runs of alternatives that the fuzzer found to hold one
// match for half a minute under the old bound: they end as too complex, an answer that counts
// as no match.
TEST(PatternTest, TheFuzzersSlowPatternsGiveUpAtTheBound) {
    const std::string corpus = std::string(KDX_TEST_SOURCE_DIR) + "/../../../fuzz/platform_regex/"
                                                                  "corpus/Pattern/";
    for (const char* name : {"slow-unit-037922678ecbcbede7498e57cd08d4aab35b5799",
                             "slow-unit-52459af63c8dc68ce9dd8340ac4538075097b719",
                             "slow-unit-6d0904fb4dfa89ee03457285e1ff6f112550008c",
                             "slow-unit-f352da766d716b7402c5f8749c35db32c388fc20"}) {
        std::ifstream in(corpus + name, std::ios::binary);
        ASSERT_TRUE(in.is_open()) << name;
        const std::string input((std::istreambuf_iterator<char>(in)), {});
        const std::size_t split = input.find('\n');
        const std::string text = split == std::string::npos ? "" : input.substr(split + 1);
        try {
            EXPECT_NE(Pattern::Match::Yes, Pattern(input.substr(0, split)).matchWhole(text))
                << name;
        } catch (const std::invalid_argument&) {
            ADD_FAILURE() << name << " no longer compiles";
        }
    }
}

// The library lets a match visit length(pattern)^2 x length(text) states; past the work
// ceiling (8,000,000) the match is not run at all. At the ceiling it runs.
TEST(PatternTest, ALongPatternOverALongTextIsRefusedBeforeItRuns) {
    const std::string hundred = "(" + std::string(98, 'a') + ")";  // 10,000 per text byte
    const struct {
        std::string pattern;
        std::string text;
        Pattern::Match match;
    } cases[] = {
        {hundred, std::string(98, 'a'), Pattern::Match::Yes},
        {hundred, std::string(800, 'a'), Pattern::Match::No},
        {hundred, std::string(801, 'a'), Pattern::Match::TooComplex},
        {std::string(2828, 'a'), "", Pattern::Match::No},
        {std::string(2829, 'a'), "", Pattern::Match::TooComplex},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, Pattern(c.pattern).matchWhole(c.text))
            << c.pattern.size() << " over " << c.text.size();
    }
}

}  // namespace
}  // namespace platform
