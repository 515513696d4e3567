#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/Json.h"
#include "legacy/device/nspdevice/Navigation.h"

namespace Vellum {

// For every target the index of the point nearest to it by the distance the route loads place
// waypoints by (locDiff, taken as unsigned), the first of equals, as a walk of every point for
// every target would find it; UINT32_MAX for every target when there is no point. The steps
// taken are added to `work`: they grow with the points and targets, not with their product.
std::vector<std::uint32_t> nearestRoutePoints(const std::vector<gpsLocation>& points,
                                              const std::vector<gpsLocation>& targets,
                                              std::uint64_t& work);

// The route waypoints of each route name, in the list's order; a waypoint without a text route
// name belongs to the name "". Made once a load, so that no route walks the whole list; one step
// a waypoint is added to `work`.
using WaypointsByRoute = std::unordered_map<std::string, std::vector<const ltjson::Json*>>;
WaypointsByRoute waypointsByRoute(const ltjson::Json& waypoints, std::uint64_t& work);

}  // namespace Vellum
