#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Response.h"

#include <string>

namespace KDX {

struct Event {
    // The compact JSON text of the event that a request on the URI raised.
    static std::string create(const std::string& body, CallType type, const std::string& uri,
                              const Response& response);
};

}  // namespace KDX
