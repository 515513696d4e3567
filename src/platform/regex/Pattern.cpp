// The matcher's bound on its work (states visited in one match): it grows with the text and
// the pattern, up to this. Boost's own ceiling lets one match of a pattern of nested
// quantifiers run for most of a minute; this one ends it within a fraction of a second. Set
// here, the only file that includes the library.
#define BOOST_REGEX_MAX_STATE_COUNT 1000000

#include "platform/regex/Pattern.h"

#include <boost/regex.hpp>

#include <stdexcept>

namespace platform {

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

Pattern::Match Pattern::matchWhole(const std::string& text) const {
    try {
        return boost::regex_match(text, mImpl->expression) ? Match::Yes : Match::No;
    } catch (const std::runtime_error&) {
        // The matcher's bound on its work or its memory: a runaway pattern, not an answer.
        return Match::TooComplex;
    }
}

}  // namespace platform
