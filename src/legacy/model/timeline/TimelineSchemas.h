#pragma once

#include <string>

namespace Vellum {

// The schema of one timeline sample, and of a move: an object whose only member "Samples"
// lists timeline samples.
const std::string& timelineSampleSchema();
const std::string& moveSchema();

}  // namespace Vellum
