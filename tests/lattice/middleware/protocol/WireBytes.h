/*
 * Test helpers for wire bytes: WireBytes appends fields to a growing vector and returns itself, so
 * that calls can be chained into one expression, and FrameArea is a zeroed, aligned buffer to
 * write into. The wider integer methods are built on the narrower ones and put the low byte first,
 * whatever the host does.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace lattice::test {

// Builds expected wire bytes field by field from the documented layouts.
class WireBytes {
public:
    WireBytes& u8(std::uint8_t v) {
        mBytes.push_back(v);
        return *this;
    }
    WireBytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    WireBytes& u24(std::uint32_t v) { return u16(v & 0xFFFF).u8((v >> 16) & 0xFF); }
    WireBytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    WireBytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(v >> 32); }
    // Copies the value as it lies in memory, so unlike u16 to u64 the byte order is that of the
    // host.
    template <typename T>
    WireBytes& raw(T v) {
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        mBytes.insert(mBytes.end(), b, b + sizeof(T));
        return *this;
    }
    WireBytes& bytes(std::initializer_list<std::uint8_t> list) {
        mBytes.insert(mBytes.end(), list.begin(), list.end());
        return *this;
    }
    WireBytes& bytes(const std::vector<std::uint8_t>& more) {
        mBytes.insert(mBytes.end(), more.begin(), more.end());
        return *this;
    }
    WireBytes& text(const std::string& s, bool terminate = true) {
        mBytes.insert(mBytes.end(), s.begin(), s.end());
        if (terminate) {
            mBytes.push_back(0);
        }
        return *this;
    }
    WireBytes& zeros(std::size_t n) {
        mBytes.insert(mBytes.end(), n, 0);
        return *this;
    }
    std::size_t size() const { return mBytes.size(); }
    const std::vector<std::uint8_t>& get() const { return mBytes; }
    // Lets a chain stand where a vector is expected; the reference is good as long as the builder
    // lives.
    operator const std::vector<std::uint8_t>&() const { return mBytes; }

private:
    std::vector<std::uint8_t> mBytes;
};

// An 8-aligned frame area, as every node places frames.
struct alignas(8) FrameArea {
    std::uint8_t bytes[1024] = {};
    std::uint8_t* at(std::size_t offset) { return bytes + offset; }
};

}  // namespace lattice::test
