#pragma once

#include <stdexcept>

// Input that a device operation refuses before anything reaches the device; the text names
// what is refused and why, for the caller to pass on to whoever sent it.
class RefusedInput : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
