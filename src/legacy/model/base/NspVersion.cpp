/*
 * Converts a version between its text, its four packet bytes and its fields, and evaluates
 * comparisons named by a word. fromString splits the whole text before it converts a piece, and
 * toNumber rejects malformed pieces by throwing through fail.
 */
#include "legacy/model/base/NspVersion.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <typeinfo>
#include <vector>

namespace {

[[noreturn]] void fail() {
    throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint16_t));
}

// An optional sign, then decimal digits only; the value up to 65535 before the sign applies.
std::uint16_t toNumber(const std::string& token) {
    std::size_t at = 0;
    bool negative = false;
    // The sign is consumed here, so a second one fails as a non-digit, and a sign alone fails on
    // the next line.
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) negative = token[at++] == '-';
    if (at == token.size()) fail();
    std::uint32_t value = 0;
    for (; at < token.size(); ++at) {
        const char c = token[at];
        if (c < '0' || c > '9') fail();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit stops long inputs early: value never passes 655359, so the
        // 32-bit sum cannot overflow.
        if (value > 0xFFFF) fail();
    }
    // "-1" becomes 65535; the mask brings "-0" back from 65536 to 0.
    if (negative) value = (0x10000 - value) & 0xFFFF;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

void NspVersion::fromString(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == '.') {
            // Dropping empty pieces makes ".1..2.3" read as 1.2.3.
            if (!current.empty()) tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(current);
    tokens.resize(3);  // a missing piece is an empty one, which fails below

    // The narrowing keeps the low byte, so a major of "300" is stored as 44.
    major = static_cast<std::uint8_t>(toNumber(tokens[0]));
    minor = static_cast<std::uint8_t>(toNumber(tokens[1]));
    patch = toNumber(tokens[2]);
}

std::string NspVersion::toString() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

void NspVersion::toBytes(std::uint8_t* out) const {
    out[0] = major;
    out[1] = minor;
    out[2] = static_cast<std::uint8_t>(patch & 0xFF);
    out[3] = static_cast<std::uint8_t>(patch >> 8);
}

NspVersion NspVersion::fromBytes(const std::uint8_t* in) {
    // The bytes 1, 2, 0x2C, 0x01 give 1.2.300.
    return NspVersion(in[0], in[1], static_cast<std::uint16_t>(in[2] | (in[3] << 8)));
}

std::optional<bool> NspVersion::satisfies(const std::string& op, const NspVersion& bound) const {
    if (op == "eq") return *this == bound;
    if (op == "ne") return *this != bound;
    if (op == "lt") return *this < bound;
    if (op == "gt") return *this > bound;
    if (op == "lte") return *this <= bound;
    if (op == "gte") return *this >= bound;
    return std::nullopt;
}
