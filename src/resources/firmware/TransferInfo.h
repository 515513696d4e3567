#pragma once

#include <cstdint>
#include <string>

namespace KDX {

// The parameters of one image transfer: set up from the device's Info, then changed by the
// Start and Blocks phases as the device answers.
struct TransferInfo {
    static constexpr std::uint16_t kUnknownBlock = 0xFFFF;

    std::uint32_t packageId = 0;
    std::uint64_t size = 0;
    std::string descriptor;
    std::uint16_t blockSize = 0;
    // The largest number of image bytes per request; the device may lower it.
    std::uint16_t subBlockSize = 0;
    std::uint16_t blocksTransferred = 0;
    std::uint16_t nextBlockToSend = kUnknownBlock;
};

}  // namespace KDX
