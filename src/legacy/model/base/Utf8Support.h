#pragma once

#include <cstdint>
#include <string>

namespace Vellum {

// The ordering key of a "major.minor.patch" text (NspVersion::key); a text that does not
// parse counts as 0.0.0.
std::uint32_t versionKeyOf(const std::string& version);

// Whether a watch of the catalogue model with the firmware version takes UTF-8 texts. Models
// are compared exactly; an empty model or version says no.
bool supportsUtf8Encoding(const std::string& model, const std::string& version);

}  // namespace Vellum
