#pragma once

#include "core/kdx/Header.h"

#include <cstdint>
#include <string>

namespace KDX {

// Cuts the request's node path (host and decoded path of its URI) below basePath + "/" into
// its first segment and the rest, which keeps its leading "/". Both stay empty when the URI
// does not parse or lies outside the base; the base is matched with its letter case.
void splitPath(const Header& header, const std::string& basePath, std::string& first,
               std::string& rest);

// A path segment as a 32-bit id: one to ten decimal digits; 0 for any other text or a value
// beyond 32 bits.
std::uint32_t pathId(const std::string& segment);

}  // namespace KDX
