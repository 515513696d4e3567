#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace binaryareatest {

// One converter's createBinary bound to its input: (area size, image out, blocks out) -> bool.
using CreateBinary = std::function<bool(unsigned long areaSize, std::vector<unsigned char>& image,
                                        std::vector<Vellum::BinaryBlockInfo>& blocks)>;

// What every successful createBinary promises the drivers: an image of exactly the area size,
// and blocks that ascend, do not overlap and end inside the area.
inline ::testing::AssertionResult blocksFitArea(
    unsigned long areaSize, const std::vector<unsigned char>& image,
    const std::vector<Vellum::BinaryBlockInfo>& blocks) {
    if (image.size() != areaSize)
        return ::testing::AssertionFailure()
               << "image of " << image.size() << " bytes for an area of " << areaSize;
    unsigned long long end = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto& block = blocks[i];
        if (i > 0 && block.offset < end)
            return ::testing::AssertionFailure()
                   << "block " << i << " at " << block.offset << " starts before " << end;
        end = static_cast<unsigned long long>(block.offset) + block.size;
        if (end > areaSize)
            return ::testing::AssertionFailure()
                   << "block " << i << " ends at " << end << " beyond the area of " << areaSize;
    }
    return ::testing::AssertionSuccess();
}

// Runs createBinary for an area of 0 bytes (which must fail) and for each of `areaSizes`,
// checking every success against blocksFitArea. Returns how many of `areaSizes` succeeded, so
// that the caller can tell the sizes that must fit from those that must not.
inline size_t checkCreateBinaryContract(const CreateBinary& create,
                                        const std::vector<unsigned long>& areaSizes) {
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_FALSE(create(0, image, blocks)) << "an area of 0 bytes";

    size_t successes = 0;
    for (const unsigned long areaSize : areaSizes) {
        image.clear();
        blocks.clear();
        if (!create(areaSize, image, blocks)) continue;
        ++successes;
        EXPECT_TRUE(blocksFitArea(areaSize, image, blocks)) << "area of " << areaSize;
    }
    return successes;
}

}  // namespace binaryareatest
