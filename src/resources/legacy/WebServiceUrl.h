#pragma once

#include "core/kdx/Response.h"

#include <string>
#include <utility>

namespace KDX {

// The web service's base URL from a request's "AppKey", "ServerType" and "ServerUri", and a
// response that stays empty when they suffice and otherwise answers 400 with what is missing.
// A known server type with a configured host wins over the server URI; the URI loses its
// trailing "/".
std::pair<std::string, Response> resolveWebServiceUrl(const std::string& appKey,
                                                      const std::string& serverType,
                                                      const std::string& serverUri);

}  // namespace KDX
