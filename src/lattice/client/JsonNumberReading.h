#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/common/Json.h"

namespace ltclient {

// A JSON number as a value of T: a fraction is cut toward zero (3.7 reads as 3, 5.0 as 5), and
// a number outside T's range is refused rather than cut to T's width, so that 300 never
// reaches a device as 44 or -1 as 255. False also for anything but a number.
template <typename T>
bool readJsonNumber(const ltjson::Json& json, T& out) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a number type");
    if (json.type() != ltjson::Json::NUMBER) {
        return false;
    }
    const double number = json.number_value();
    if (!std::isfinite(number)) {
        return false;
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    } else {
        const double whole = std::trunc(number);
        // The exact integer the text holds, checked against the number it reads as: a value
        // beyond 64 bits is clamped by the reading and no longer matches.
        if constexpr (std::is_signed_v<T>) {
            const std::int64_t value = json.int_value();
            if (static_cast<double>(value) != whole ||
                value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
            out = static_cast<T>(value);
        } else {
            const std::uint64_t value = json.uint_value();
            if (whole < 0.0 || static_cast<double>(value) != whole ||
                value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
            out = static_cast<T>(value);
        }
        return true;
    }
}

}  // namespace ltclient
