#pragma once

#include <cmath>
#include <cstdint>

namespace AdapterValues {

// The value truncated toward zero, modulo 2^64 in two's complement: casting the result to a
// narrower integer keeps its low bits, as a cast of the truncated value would, without the
// undefined cast of a double outside the integer's range. Not-a-number and infinities give 0.
inline uint64_t lowBits(double value) {
    if (!std::isfinite(value)) return 0;
    const double whole = std::trunc(value);
    const uint64_t magnitude =
        static_cast<uint64_t>(std::fmod(std::fabs(whole), 18446744073709551616.0));
    return whole < 0 ? ~magnitude + 1 : magnitude;
}

}  // namespace AdapterValues
