#pragma once

#include <cmath>

#include "core/common/Json.h"

namespace Vellum {

// A route point's "Latitude" and "Longitude" in degrees lie on the globe. Beyond it the 1e-7
// degree units overflow or the metre offsets wrap, so such points are never written.
inline bool validRoutePosition(const ltjson::Json& point) {
    const double latitude = point["Latitude"].number_value();
    const double longitude = point["Longitude"].number_value();
    return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90.0 &&
           std::fabs(longitude) <= 180.0;
}

}  // namespace Vellum
