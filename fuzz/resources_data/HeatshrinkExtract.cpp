// Heatshrink-packed log data from a device: every decoder configuration is tried on the
// first block, then the result is cut to its valid KBEM chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "resources/data/DescriptorUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input(data, data + size);
    std::vector<std::uint8_t> bytes = input;
    if (!KDX::DescriptorUtil::extractHeatShrink(bytes)) {
        if (bytes != input) std::abort();  // a refused input is left as it was
        return 0;
    }
    // What is handed on is a KBEM header and whole valid chunks, nothing after them. A scan
    // of the cut data leaves out a last two-byte chunk (it stops with fewer than three bytes
    // left), which the scan of the longer data counted.
    std::size_t chunks = 0;
    const std::size_t valid =
        KDX::DescriptorUtil::sizeOfValidKbemChunks(bytes.data(), bytes.size(), chunks);
    if (valid == 0 || valid + 2 < bytes.size()) std::abort();
    return 0;
}
