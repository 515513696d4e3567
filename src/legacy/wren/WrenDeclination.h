#pragma once

#include <cmath>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/device/base/DeviceResult.h"

namespace Parley {
namespace Wren {

// The magnetic declination as every Wren settings structure keeps it: a direction byte (0 none,
// 1 west, else east) and a magnitude byte in half degrees. The service speaks radians under
// `device.declination`.
namespace Declination {

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kPath = "device.declination";

inline double toRadians(double degrees) { return degrees * kPi / 180; }
inline double toDegrees(double radians) { return radians * 180 / kPi; }

// Half degrees, rounded as the watch expects; false when they do not fit the byte.
inline bool halfDegrees(double degrees, std::uint8_t& magnitude) {
    const double half = std::floor((degrees * 10 + 2.5) / 5);
    if (!std::isfinite(half) || half < 0 || half > 255) return false;
    magnitude = static_cast<std::uint8_t>(half);
    return true;
}

// Puts the watch's two bytes into `settings` as radians.
inline void put(boost::property_tree::ptree& settings, int direction, int magnitude) {
    // On this road direction 1 is west (negative), 0 means none whatever the magnitude.
    double angle = 0;
    if (direction == 1)
        angle = -magnitude * 5 / 10.0;
    else if (direction != 0)
        angle = magnitude * 5 / 10.0;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice loadSettings: Declination direction: %d, angle: %d, float angle: %f",
                 direction, magnitude, angle);
    settings.put(kPath, toRadians(angle));
}

// Takes the declination from `settings` as the watch's two bytes. A missing one is none; one
// that is no number, or too large for the watch, is refused before anything is written.
inline DeviceResult take(const boost::property_tree::ptree& settings, std::uint8_t& direction,
                         std::uint8_t& magnitude) {
    double declination = 0;
    if (const auto text = settings.get_child_optional(kPath)) {
        const auto number = text->get_value_optional<double>();
        if (!number || !std::isfinite(*number)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenDevice saveSettings: invalid device.declination '%s'",
                         text->data().c_str());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        declination = toDegrees(*number);
    }
    direction = 0;
    if (declination < 0) {
        direction = 1;
        declination = -declination;
    } else if (declination >= 1) {
        direction = 2;
    }
    magnitude = 0;
    if (!halfDegrees(declination, magnitude)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice saveSettings: declination out of range (%f)", declination);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

}  // namespace Declination
}  // namespace Wren
}  // namespace Parley
