#pragma once

#include <cstddef>
#include <cstdint>

// Decoder of heatshrink streams, a small LZSS form devices pack logs with. The stream is read
// most significant bit first: tag 1 and eight bits give one literal byte; tag 0 gives a
// back-reference, `window_bits` bits of (distance - 1), then `lookahead_bits` bits of
// (count - 1), copying count bytes from distance bytes back. The window starts zero-filled
// and the last byte is zero-padded. Memory stays at the window plus the input buffer whatever
// the stream holds.
struct heatshrink_decoder;

enum HeatshrinkSinkResult {
    kHeatshrinkSinkOk,         // some or all of the input was taken
    kHeatshrinkSinkFull,       // the input buffer is full: poll first
    kHeatshrinkSinkErrorNull,  // a null argument
};

enum HeatshrinkPollResult {
    kHeatshrinkPollEmpty,      // everything the input held so far was given out
    kHeatshrinkPollMore,       // the output filled up; more may follow
    kHeatshrinkPollErrorNull,  // a null argument
};

enum HeatshrinkFinishResult {
    kHeatshrinkFinishDone,       // all input was decoded and given out
    kHeatshrinkFinishMore,       // output is still pending: poll again
    kHeatshrinkFinishErrorNull,  // a null argument
};

// Window bits 4 to 15, lookahead bits 3 up to the window bits, an input buffer of at least one
// byte; null for other values.
heatshrink_decoder* heatshrink_decoder_alloc(std::uint16_t input_buffer_size,
                                             std::uint8_t window_bits, std::uint8_t lookahead_bits);
void heatshrink_decoder_free(heatshrink_decoder* decoder);
// Back to the state after allocation: empty input, zero-filled window.
void heatshrink_decoder_reset(heatshrink_decoder* decoder);
// Takes as much input as the buffer has room for; the count taken goes to input_size.
HeatshrinkSinkResult heatshrink_decoder_sink(heatshrink_decoder* decoder, const std::uint8_t* in,
                                             std::size_t size, std::size_t* input_size);
// Decodes buffered input into out; the count written goes to output_size.
HeatshrinkPollResult heatshrink_decoder_poll(heatshrink_decoder* decoder, std::uint8_t* out,
                                             std::size_t out_size, std::size_t* output_size);
// The input has ended; bits left that make no whole code are the padding.
HeatshrinkFinishResult heatshrink_decoder_finish(heatshrink_decoder* decoder);
