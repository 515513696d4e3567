#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct heatshrink_decoder;

namespace KDX {

// A heatshrink decoder that can switch to the next of a fixed list of configurations, for
// logs whose packing parameters the device does not tell.
class HeatshrinkDecoder {
public:
    struct HeatshrinkDecodeConfig {
        std::uint16_t inputBufferSize;
        std::uint8_t windowBits;
        std::uint8_t lookaheadBits;
    };

    HeatshrinkDecoder();
    ~HeatshrinkDecoder();
    HeatshrinkDecoder(const HeatshrinkDecoder&) = delete;
    HeatshrinkDecoder& operator=(const HeatshrinkDecoder&) = delete;

    // Back to the first configuration with a fresh decoder; true when one is present.
    bool reset();
    // A fresh decoder for the next configuration; false when none is left (the current
    // decoder stays) or it cannot be made.
    bool tryNextConfig();
    // Decodes from `input` into `output` and answers the bytes produced. Input the decoder
    // took goes to `consumed`. An input length of 0 ends the stream and drains the decoder;
    // once it has given everything it starts afresh.
    std::size_t pullData(const std::uint8_t* input, std::size_t inputLength, std::uint8_t* output,
                         std::size_t outputCapacity, std::size_t* consumed = nullptr);

    const HeatshrinkDecodeConfig& config() const { return mConfigs[mIndex]; }

private:
    bool allocate();
    void release();

    std::vector<HeatshrinkDecodeConfig> mConfigs;
    std::size_t mIndex = 0;
    heatshrink_decoder* mDecoder = nullptr;
};

}  // namespace KDX
