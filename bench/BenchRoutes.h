#pragma once

#include <string>
#include <utility>

#include "core/common/Json.h"

// The routes the legacy benches send: `routes` routes of `points` points each, as a client
// puts them (a header and the points beside it).
namespace benchroutes {

inline double latitude(int route, int point) { return 60.0 + route * 0.01 + point * 1e-5; }
inline double longitude(int point) { return 24.0 + point * 1e-5; }

inline ltjson::Json clientRoutes(int routes, int points) {
    using Object = ltjson::Json::object;
    using Array = ltjson::Json::array;
    Array all;
    for (int r = 0; r < routes; ++r) {
        Array routePoints;
        for (int p = 0; p < points; ++p) {
            routePoints.push_back(Object{{"Latitude", latitude(r, p)},
                                         {"Longitude", longitude(p)},
                                         {"RelativeDistance", p * 10}});
        }
        all.push_back(Object{{"Header", Object{{"Id", r + 1},
                                               {"Name", "Route " + std::to_string(r)},
                                               {"ActivityId", 3},
                                               {"Distance", points * 10},
                                               {"LastModifiedDate", 1600000000}}},
                             {"Data", Object{{"RoutePoints", std::move(routePoints)}}}});
    }
    return ltjson::Json(std::move(all));
}

}  // namespace benchroutes
