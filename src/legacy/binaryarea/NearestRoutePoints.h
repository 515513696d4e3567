#pragma once

#include <cstdint>
#include <vector>

#include "legacy/device/nspdevice/Navigation.h"

namespace Vellum {

// For every target the index of the point nearest to it by the distance the route loads place
// waypoints by (locDiff, taken as unsigned), the first of equals, as a walk of every point for
// every target would find it; UINT32_MAX for every target when there is no point. The steps
// taken are added to `work`: they grow with the points and targets, not with their product.
std::vector<std::uint32_t> nearestRoutePoints(const std::vector<gpsLocation>& points,
                                              const std::vector<gpsLocation>& targets,
                                              std::uint64_t& work);

}  // namespace Vellum
