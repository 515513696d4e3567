/*
 * Wraps the heatshrink C decoder, owning one decoder at a time, built from the current entry of a
 * fixed configuration list. Changing configuration frees the old decoder and allocates another, so
 * any partly decoded stream is lost and the caller must feed its input again from the start.
 */
#include "resources/data/HeatshrinkDecoder.h"

#include "platform/heatshrink/HeatshrinkDecoderApi.h"

namespace KDX {

// mIndex is already 0 when the body runs, so the first decoder uses {32, 7, 5}.
HeatshrinkDecoder::HeatshrinkDecoder() : mConfigs{{32, 7, 5}, {32, 8, 5}, {32, 9, 5}, {32, 6, 5}} {
    allocate();
}

HeatshrinkDecoder::~HeatshrinkDecoder() { release(); }

bool HeatshrinkDecoder::allocate() {
    const HeatshrinkDecodeConfig& config = mConfigs[mIndex];
    mDecoder =
        heatshrink_decoder_alloc(config.inputBufferSize, config.windowBits, config.lookaheadBits);
    return mDecoder != nullptr;
}

void HeatshrinkDecoder::release() {
    heatshrink_decoder_free(mDecoder);
    mDecoder = nullptr;
}

bool HeatshrinkDecoder::reset() {
    release();
    mIndex = 0;
    return allocate();
}

bool HeatshrinkDecoder::tryNextConfig() {
    // Tested before release, so the last configuration's decoder survives a refused call.
    if (mIndex + 1 >= mConfigs.size()) return false;
    ++mIndex;
    release();
    return allocate();
}

std::size_t HeatshrinkDecoder::pullData(const std::uint8_t* input, std::size_t inputLength,
                                        std::uint8_t* output, std::size_t outputCapacity,
                                        std::size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (mDecoder == nullptr || input == nullptr || output == nullptr || outputCapacity == 0) {
        return 0;
    }
    std::size_t produced = 0;
    std::size_t remaining = inputLength;
    for (;;) {
        HeatshrinkPollResult polled;
        // Polling until empty before sinking makes room in the decoder's input buffer.
        do {
            std::size_t count = 0;
            polled = heatshrink_decoder_poll(mDecoder, output + produced, outputCapacity - produced,
                                             &count);
            produced += count;
        } while (polled == kHeatshrinkPollMore && produced < outputCapacity);
        // Full output stops the loop with input possibly left over: with 100 bytes given and 40
        // remaining, `consumed` is 60 and the caller resumes there.
        if (produced == outputCapacity) break;
        if (remaining > 0) {
            std::size_t taken = 0;
            heatshrink_decoder_sink(mDecoder, input + (inputLength - remaining), remaining, &taken);
            if (taken == 0) break;  // cannot happen after an empty poll; never spin on it
            remaining -= taken;
            continue;
        }
        // Only an empty input ends the stream; the reset readies the decoder for another one.
        if (inputLength == 0 && heatshrink_decoder_finish(mDecoder) == kHeatshrinkFinishDone) {
            heatshrink_decoder_reset(mDecoder);
        }
        break;
    }
    if (consumed != nullptr) *consumed = inputLength - remaining;
    return produced;
}

}  // namespace KDX
