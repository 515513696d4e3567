#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Random access to the bytes of an archive. Reads may come from several threads at once
// (one decompression stream per thread), so implementations keep no read position.
class ZipSource {
public:
    virtual ~ZipSource() = default;

    virtual std::uint64_t size() const = 0;
    // Copies exactly n bytes starting at offset into out; false when they are not all there.
    virtual bool readAt(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

}  // namespace platform
