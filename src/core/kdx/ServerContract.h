#pragma once

#include <string>

namespace ltjson {
class Json;
}

namespace KDX {

// The name a registration body books: an object with exactly one member whose value is the
// empty string or no string at all; anything else gives the empty string.
struct ServerContract {
    static std::string parse(const std::string& text);
    static std::string parse(const ltjson::Json& contract);
};

}  // namespace KDX
