/*
 * Builds the text of a failed assertion, for example: Assert failed: a.cpp(12) 'x > 0'.
 */
#include "core/common/AssertException.h"

AssertException::AssertException(const std::string& file, int line, const std::string& expression)
    : FatalError("Assert failed: " + file + "(" + std::to_string(line) + ") '" + expression + "'") {
}
