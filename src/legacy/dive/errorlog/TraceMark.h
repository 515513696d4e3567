#pragma once

namespace Kelvor {

// Writes its text to the error log as one trace line piece.
class TraceMark {
public:
    explicit TraceMark(const char* text);
};

}  // namespace Kelvor
