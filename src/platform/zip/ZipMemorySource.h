/*
 * Serves a zip archive from a byte vector the source owns, with no file behind it.
 */
#pragma once

#include "platform/zip/ZipSource.h"

#include <vector>

namespace platform {

// An archive held in memory.
class ZipMemorySource final : public ZipSource {
public:
    explicit ZipMemorySource(std::vector<unsigned char> bytes) : mBytes(std::move(bytes)) {}

    std::uint64_t size() const override { return mBytes.size(); }
    bool readAt(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    // No read changes it, so streams can share it.
    std::vector<unsigned char> mBytes;
};

}  // namespace platform
