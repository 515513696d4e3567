#pragma once

#include <iosfwd>
#include <string>

#include "platform/json/Value.h"

namespace sjson {

// Reads JSON text into `out`; false (and `out` unchanged) when the text is not one JSON value.
bool read(const std::string& text, Value& out);

// Compact JSON: no blanks, object members in key order, text beyond ASCII written as it is,
// reals with 17 significant digits in the shortest general form (3.0 gives 3, 0.2 gives
// 0.20000000000000001). NaN and infinities have no JSON form and are written as null.
void write(const Value& value, std::string& out);  // appends
std::string write(const Value& value);
void write(const Value& value, std::ostream& out);

}  // namespace sjson
