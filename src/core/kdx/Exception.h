#pragma once

#include <stdexcept>
#include <string>

namespace KDX {

// The resource server's exception: one message text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace KDX
