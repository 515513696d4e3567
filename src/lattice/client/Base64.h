#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ltclient {

// Standard alphabet with "=" padding, on one unbroken line (no line breaks, no final newline).
std::string encodeBase64(const std::uint8_t* data, std::size_t length);

}  // namespace ltclient
