// The matcher's bound on its work (states visited in one match) is the larger of
// length(pattern)^2 x length(text) and length(text)^2, each plus 100,000; the second is capped
// here, the first is not capped by the library at all. Set here, the only file that includes it.
#define BOOST_REGEX_MAX_STATE_COUNT 1000000

#include "platform/regex/Pattern.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace {

// The most states one match may visit through the pattern's term of the library's bound: a
// long pattern over a long text is refused before it runs, as a runaway match would be, so no
// match does more than a fixed amount of work (a fraction of a second).
constexpr unsigned long long kMaxPatternWork = 8000000;

bool withinWork(std::size_t patternLength, std::size_t textLength) {
    const unsigned long long pattern = patternLength == 0 ? 1 : patternLength;
    const unsigned long long text = textLength == 0 ? 1 : textLength;
    return pattern * pattern <= kMaxPatternWork && text <= kMaxPatternWork / (pattern * pattern);
}

}  // namespace

struct Pattern::Impl {
    boost::regex expression;
};

Pattern::Pattern(const std::string& expression) : mImpl(std::make_unique<Impl>()) {
    try {
        mImpl->expression.assign(expression, boost::regex::ECMAScript);
    } catch (const boost::regex_error& error) {
        throw std::invalid_argument(error.what());
    }
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

unsigned long long Pattern::workBound(std::size_t textLength) const {
    if (!withinWork(mImpl->expression.size(), textLength)) return 0;
    // The library's estimate: the larger of length(pattern)^2 x length(text) and, capped,
    // length(text)^2, each plus a constant; within the bound above neither overflows.
    constexpr unsigned long long kConstant = 100000;
    const unsigned long long pattern = mImpl->expression.size() == 0 ? 1 : mImpl->expression.size();
    const unsigned long long text = textLength == 0 ? 1 : textLength;
    const unsigned long long byPattern = pattern * pattern * text + kConstant;
    const unsigned long long byText =
        std::min<unsigned long long>(text * text + kConstant, BOOST_REGEX_MAX_STATE_COUNT);
    return std::max(byPattern, byText);
}

Pattern::Match Pattern::matchWhole(const std::string& text) const {
    if (!withinWork(mImpl->expression.size(), text.size())) return Match::TooComplex;
    try {
        return boost::regex_match(text, mImpl->expression) ? Match::Yes : Match::No;
    } catch (const std::runtime_error&) {
        // The matcher's bound on its work or its memory: a runaway pattern, not an answer.
        return Match::TooComplex;
    }
}

}  // namespace platform
