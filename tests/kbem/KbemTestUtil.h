/*
 * Puts together the byte messages and payloads that the tests feed to the parser, and prints a
 * Value when a test fails. A builder starts with an eight-byte header and appends chunks in call
 * order, so a reader meets them in that order. The free helpers return plain byte vectors that can
 * serve as payloads.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Builds KBEM messages byte by byte from the documented layout.
class MessageBuilder {
public:
    explicit MessageBuilder(const char* version = "0113") {
        // Four characters are copied whatever the length, so the version must hold at least four.
        const std::string head = "KBEM" + std::string(version, 4);
        mBytes.assign(head.begin(), head.end());
    }

    // A descriptor chunk: the id and the lines, each ended by a line feed.
    MessageBuilder& descriptor(uint16_t id, std::initializer_list<const char*> lines) {
        std::vector<uint8_t> payload{uint8_t(id & 0xFF), uint8_t(id >> 8)};
        for (const char* line : lines) {
            payload.insert(payload.end(), line, line + std::string(line).size());
            payload.push_back('\n');
        }
        return chunk(0, payload);
    }

    MessageBuilder& chunk(uint16_t id, const std::vector<uint8_t>& payload) {
        // An id of 255 or more takes the marker 0xFF and two bytes, low byte first: 300 becomes FF
        // 2C 01. 255 itself needs this form, since its single byte would read as the marker.
        if (id >= 255) {
            mBytes.push_back(0xFF);
            mBytes.push_back(uint8_t(id & 0xFF));
            mBytes.push_back(uint8_t(id >> 8));
        } else {
            mBytes.push_back(uint8_t(id));
        }
        // Sizes follow the same rule with four bytes: 300 becomes FF 2C 01 00 00.
        if (payload.size() >= 255) {
            mBytes.push_back(0xFF);
            for (int i = 0; i < 4; ++i) mBytes.push_back(uint8_t(payload.size() >> (8 * i)));
        } else {
            mBytes.push_back(uint8_t(payload.size()));
        }
        mBytes.insert(mBytes.end(), payload.begin(), payload.end());
        return *this;
    }

    MessageBuilder& raw(const std::vector<uint8_t>& bytes) {
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
};

// Little-endian bytes of an integer of `width` bytes.
inline std::vector<uint8_t> le(uint64_t v, int width) {
    std::vector<uint8_t> out;
    // Width may be at most 8, as shifting by 64 bits is undefined.
    for (int i = 0; i < width; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor chunk payload: id then lines.
inline std::vector<uint8_t> descriptorPayload(uint16_t id, const std::string& text) {
    // Unlike descriptor(), this adds no line feed, so tests can pass unfinished lines.
    std::vector<uint8_t> out(2 + text.size());
    out[0] = uint8_t(id & 0xFF);
    out[1] = uint8_t(id >> 8);
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

#include <ostream>

#include "kbem/Value.h"

namespace BKFL {
// Test failures show a value's type and text.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << "Value(type " << int(v.type()) << ", " << v.cast_value<std::string>() << ")";
}
}  // namespace BKFL
