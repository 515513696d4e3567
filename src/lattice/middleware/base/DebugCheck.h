#pragma once

#include <cstdint>

#include "lattice/middleware/base/Result.h"

namespace lattice {

// Logs a failed internal check (API, WRN) with the result's name: with the text when given,
// else with the number when not 0.
void LtDebugCheckFail(Result result, const char* file, unsigned line, unsigned number,
                      const char* text);

}  // namespace lattice
