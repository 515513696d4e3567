#pragma once

#include <sstream>

namespace Kelvor {

// Collects a trace text and hands it to the error log in one piece when destroyed.
class DebugTrace {
public:
    DebugTrace() = default;
    ~DebugTrace();
    DebugTrace(const DebugTrace&) = delete;
    DebugTrace& operator=(const DebugTrace&) = delete;

    DebugTrace& operator<<(const char* text);
    DebugTrace& operator<<(int value);

private:
    std::ostringstream mText;
};

}  // namespace Kelvor
