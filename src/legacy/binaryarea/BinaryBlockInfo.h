#pragma once

#include <cstdint>

namespace Vellum {

// One byte range of a built area image that has to be written to the watch, counted from the
// start of the area.
struct BinaryBlockInfo {
    BinaryBlockInfo(uint32_t blockOffset, uint64_t blockSize)
        : offset(blockOffset), size(blockSize) {}

    uint32_t offset;
    uint64_t size;

    // By offset alone, so that a sorted list runs from the start of the area to its end.
    bool operator<(const BinaryBlockInfo& other) const { return offset < other.offset; }
};

}  // namespace Vellum
