#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// A regular expression in ECMAScript syntax (negative look-ahead included), matched against
// whole texts. The matcher keeps its backtracking state on the heap, so a long text cannot
// overflow the stack, and it gives up once the work passes a bound that grows with the text,
// so a pattern that backtracks without end cannot stall its caller. One pattern may be
// matched from several threads at once.
class Pattern {
public:
    enum class Match { Yes, No, TooComplex };

    // Throws std::invalid_argument for an expression that does not compile.
    explicit Pattern(const std::string& expression);
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;

    Match matchWhole(const std::string& text) const;

    // The most work (matcher states) one match of a text of this length may do, as the
    // matcher bounds it; 0 for a text refused before it runs. Callers that match many texts
    // share a budget of it.
    unsigned long long workBound(std::size_t textLength) const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace platform
