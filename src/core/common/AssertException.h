#pragma once

#include "core/common/FatalError.h"

// A failed internal assertion. The location is given by the caller, so that a check keeps
// the text its callers and logs know even when the source moves.
class AssertException : public FatalError {
public:
    AssertException(const std::string& file, int line, const std::string& expression);
};

// Throws AssertException for this source line when `expr` is false.
#define VELLUM_ASSERT(expr)                                            \
    do {                                                               \
        if (!(expr)) throw AssertException(__FILE__, __LINE__, #expr); \
    } while (0)
