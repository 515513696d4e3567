/*
 * Decodes a bit stream piece by piece: sink copies compressed bytes into a fixed buffer, poll runs
 * a state machine that pulls bits from that buffer and writes decoded bytes, and finish tells
 * whether output is still owed. All progress lives in the decoder object, so input and output may
 * be split at any point, even inside a code. A caller alternates sink and poll until the input is
 * used up, then asks finish. Decoded bytes go both to the caller and into a circular window that
 * later back-references copy from.
 */
#include "platform/heatshrink/HeatshrinkDecoderApi.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The field poll expects next. A literal runs kTag, kLiteral and back; a back-reference runs kTag,
// kDistance, kCount, kCopy and back.
enum class DecodeState { kTag, kLiteral, kDistance, kCount, kCopy };

constexpr std::uint8_t kMinWindowBits = 4;
constexpr std::uint8_t kMaxWindowBits = 15;
constexpr std::uint8_t kMinLookaheadBits = 3;

}  // namespace

struct heatshrink_decoder {
    heatshrink_decoder(std::uint16_t inputBufferSize, std::uint8_t windowBitCount,
                       std::uint8_t lookaheadBitCount)
        : windowBits(windowBitCount),
          lookaheadBits(lookaheadBitCount),
          input(inputBufferSize),
          window(std::size_t{1} << windowBitCount) {}

    void reset() {
        inputHead = 0;
        inputFill = 0;
        // A back-reference may reach before the first decoded byte and must then read zeros, not
        // bytes of the previous stream.
        std::fill(window.begin(), window.end(), std::uint8_t{0});
        windowPos = 0;
        bits = 0;
        bitCount = 0;
        state = DecodeState::kTag;
        distance = 0;
        remaining = 0;
    }

    // Takes `count` bits (at most 15) MSB first; false when the buffered input runs out, in
    // which case the bits read so far wait in the accumulator for the next sink.
    bool takeBits(unsigned count, std::uint32_t& value) {
        // At most 14 bits are held before a byte is added, so the 32-bit accumulator cannot
        // overflow.
        while (bitCount < count) {
            if (inputHead == inputFill) return false;
            bits = (bits << 8) | input[inputHead++];
            bitCount += 8;
        }
        // Takes the upper bits and keeps the rest: with 0xB0 loaded and a count of 1, value is 1
        // and the seven bits 0x30 remain.
        bitCount -= count;
        value = (bits >> bitCount) & ((std::uint32_t{1} << count) - 1);
        bits &= (std::uint32_t{1} << bitCount) - 1;
        return true;
    }

    // The caller must have checked that out has room. The window size is a power of two, so the
    // mask wraps windowPos to 0 after the last slot.
    void emit(std::uint8_t byte, std::uint8_t* out, std::size_t& written) {
        out[written++] = byte;
        window[windowPos] = byte;
        windowPos = (windowPos + 1) & (window.size() - 1);
    }

    const std::uint8_t windowBits;
    const std::uint8_t lookaheadBits;
    std::vector<std::uint8_t> input;
    // Unread input lies from inputHead up to, not including, inputFill.
    std::size_t inputHead = 0;
    std::size_t inputFill = 0;
    std::vector<std::uint8_t> window;
    // The slot the next byte goes to; until then it holds the oldest byte of the window.
    std::size_t windowPos = 0;
    // Bits loaded but not yet taken, in the low bitCount bits; takeBits clears those above them.
    std::uint32_t bits = 0;
    unsigned bitCount = 0;
    DecodeState state = DecodeState::kTag;
    std::size_t distance = 0;
    std::size_t remaining = 0;
};

heatshrink_decoder* heatshrink_decoder_alloc(std::uint16_t input_buffer_size,
                                             std::uint8_t window_bits,
                                             std::uint8_t lookahead_bits) {
    // The upper bound on the window bits also keeps both reference fields within the 15 bits
    // takeBits can be asked for.
    if (input_buffer_size == 0 || window_bits < kMinWindowBits || window_bits > kMaxWindowBits ||
        lookahead_bits < kMinLookaheadBits || lookahead_bits > window_bits) {
        return nullptr;
    }
    return new (std::nothrow) heatshrink_decoder(input_buffer_size, window_bits, lookahead_bits);
}

void heatshrink_decoder_free(heatshrink_decoder* decoder) { delete decoder; }

void heatshrink_decoder_reset(heatshrink_decoder* decoder) {
    if (decoder != nullptr) decoder->reset();
}

HeatshrinkSinkResult heatshrink_decoder_sink(heatshrink_decoder* decoder, const std::uint8_t* in,
                                             std::size_t size, std::size_t* input_size) {
    if (decoder == nullptr || in == nullptr || input_size == nullptr) {
        return kHeatshrinkSinkErrorNull;
    }
    *input_size = 0;
    // Closes the gap left by bytes poll has read, so that the free room is one run at the end.
    if (decoder->inputHead > 0) {
        const std::size_t left = decoder->inputFill - decoder->inputHead;
        std::memmove(decoder->input.data(), decoder->input.data() + decoder->inputHead, left);
        decoder->inputHead = 0;
        decoder->inputFill = left;
    }
    const std::size_t room = decoder->input.size() - decoder->inputFill;
    // Tested before size: a full buffer answers kHeatshrinkSinkFull even when size is 0.
    if (room == 0) return kHeatshrinkSinkFull;
    const std::size_t take = std::min(room, size);
    if (take > 0) std::memcpy(decoder->input.data() + decoder->inputFill, in, take);
    decoder->inputFill += take;
    *input_size = take;
    return kHeatshrinkSinkOk;
}

HeatshrinkPollResult heatshrink_decoder_poll(heatshrink_decoder* decoder, std::uint8_t* out,
                                             std::size_t out_size, std::size_t* output_size) {
    if (decoder == nullptr || out == nullptr || output_size == nullptr) {
        return kHeatshrinkPollErrorNull;
    }
    std::size_t written = 0;
    std::uint32_t value = 0;
    for (;;) {
        // Checked ahead of each state, so a literal has room for its byte. Output that fills
        // exactly at the end of the stream still answers kHeatshrinkPollMore; the next poll with
        // room then gives 0 bytes and kHeatshrinkPollEmpty.
        if (written == out_size) {
            *output_size = written;
            return kHeatshrinkPollMore;
        }
        bool progressed = true;
        switch (decoder->state) {
            case DecodeState::kTag:
                progressed = decoder->takeBits(1, value);
                if (progressed)
                    decoder->state = value ? DecodeState::kLiteral : DecodeState::kDistance;
                break;
            case DecodeState::kLiteral:
                progressed = decoder->takeBits(8, value);
                if (progressed) {
                    decoder->emit(static_cast<std::uint8_t>(value), out, written);
                    decoder->state = DecodeState::kTag;
                }
                break;
            case DecodeState::kDistance:
                progressed = decoder->takeBits(decoder->windowBits, value);
                if (progressed) {
                    // A stored 0 means the byte just before; the largest value reaches back one
                    // whole window.
                    decoder->distance = std::size_t{value} + 1;
                    decoder->state = DecodeState::kCount;
                }
                break;
            case DecodeState::kCount:
                progressed = decoder->takeBits(decoder->lookaheadBits, value);
                if (progressed) {
                    decoder->remaining = std::size_t{value} + 1;
                    decoder->state = DecodeState::kCopy;
                }
                break;
            case DecodeState::kCopy: {
                const std::size_t mask = decoder->window.size() - 1;
                while (decoder->remaining > 0 && written < out_size) {
                    // The subtraction may wrap below zero and the mask puts it right: with 16
                    // slots, windowPos 2 and distance 5 give slot 13. The slot is worked out anew
                    // for each byte, as a copy may read what it has just written: distance 1 and
                    // count 5 repeat the last byte five times.
                    const std::size_t from = (decoder->windowPos - decoder->distance) & mask;
                    decoder->emit(decoder->window[from], out, written);
                    --decoder->remaining;
                }
                // When out filled up first, the state stays kCopy and the next poll goes on with
                // what remains.
                if (decoder->remaining == 0) decoder->state = DecodeState::kTag;
                break;
            }
        }
        if (!progressed) {
            *output_size = written;
            return kHeatshrinkPollEmpty;
        }
    }
}

// Changes nothing in the decoder, so it can be asked again after further polls.
HeatshrinkFinishResult heatshrink_decoder_finish(heatshrink_decoder* decoder) {
    if (decoder == nullptr) return kHeatshrinkFinishErrorNull;
    // Bits left in the accumulator are fewer than the shortest code: padding or a cut code.
    const bool pending = decoder->inputHead != decoder->inputFill ||
                         (decoder->state == DecodeState::kCopy && decoder->remaining > 0);
    return pending ? kHeatshrinkFinishMore : kHeatshrinkFinishDone;
}
