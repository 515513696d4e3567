#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Vellum {

// The VALUE of a DATA node of the device tree as an unsigned number of `bits` bits (at most
// 32); none when it is missing or is no such decimal number.
inline std::optional<uint32_t> readDataValue(const boost::property_tree::ptree& data, int bits) {
    const auto text = data.get_optional<std::string>("VALUE");
    if (!text || text->empty()) return std::nullopt;
    uint64_t number = 0;
    const char* end = text->data() + text->size();
    const auto result = std::from_chars(text->data(), end, number);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    if (number >> bits != 0) return std::nullopt;
    return static_cast<uint32_t>(number);
}

}  // namespace Vellum
