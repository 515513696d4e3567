#pragma once

#include "core/kdx/Response.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ltjson {
class Json;
}

namespace Vellum {

// What the device access node asks of the routes node ("LegacyDevice/Routes"): the routes node
// implements it, so that the access node finds it in the tree without knowing its class. Each
// success is 200 without a body.
class LegacyRouteSource {
public:
    virtual ~LegacyRouteSource() = default;

    // The device's route array.
    virtual KDX::Response getRoutes(const std::string& serial, ltjson::Json& routes) = 0;
    // The "Id" of every route appended in list order.
    virtual KDX::Response getRouteIDs(const std::string& serial,
                                      std::vector<std::uint32_t>& ids) = 0;
    virtual KDX::Response delRoute(const std::string& serial, std::uint32_t id) = 0;
};

}  // namespace Vellum
