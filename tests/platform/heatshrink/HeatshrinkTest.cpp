/*
 * Tests the heatshrink decoder through its C interface, and the encoder by decoding what it makes.
 * The shared decode helper moves input and output in steps of chosen sizes: it sinks what the
 * decoder takes, polls until nothing is left, and asks for the finish once all input is in. Fixed
 * streams check the bit layout independently of the encoder, while generated data checks both
 * together. The remaining tests call the interface directly for argument limits, a full input
 * buffer and a reset in mid-stream.
 */
#include "platform/heatshrink/HeatshrinkDecoderApi.h"
#include "platform/heatshrink/HeatshrinkEncoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets a test that returns early on a failed assertion still free its decoder.
struct DecoderDeleter {
    void operator()(heatshrink_decoder* decoder) const { heatshrink_decoder_free(decoder); }
};
using DecoderPtr = std::unique_ptr<heatshrink_decoder, DecoderDeleter>;

// Feeds the input `sinkStep` bytes at a time and polls into `pollStep`-byte pieces.
Bytes decode(const Bytes& packed, std::uint8_t windowBits, std::uint8_t lookaheadBits,
             std::size_t sinkStep = 64, std::size_t pollStep = 256,
             std::uint16_t inputBuffer = 32) {
    DecoderPtr decoder(heatshrink_decoder_alloc(inputBuffer, windowBits, lookaheadBits));
    EXPECT_NE(decoder, nullptr);
    Bytes out;
    Bytes piece(pollStep);
    // A "more" result means the piece was filled and output is still waiting. Draining to empty
    // after each sink frees the input buffer; with a buffer left full, the next sink would take 0
    // bytes and the loop below would never advance.
    const auto drain = [&] {
        HeatshrinkPollResult result;
        do {
            std::size_t produced = 0;
            result = heatshrink_decoder_poll(decoder.get(), piece.data(), piece.size(), &produced);
            out.insert(out.end(), piece.begin(), piece.begin() + produced);
        } while (result == kHeatshrinkPollMore);
        EXPECT_EQ(result, kHeatshrinkPollEmpty);
    };
    std::size_t at = 0;
    while (at < packed.size()) {
        std::size_t taken = 0;
        const std::size_t step = std::min(sinkStep, packed.size() - at);
        const HeatshrinkSinkResult sunk =
            heatshrink_decoder_sink(decoder.get(), packed.data() + at, step, &taken);
        EXPECT_NE(sunk, kHeatshrinkSinkErrorNull);
        EXPECT_LE(taken, inputBuffer);
        // Advances by what was taken, not by what was offered: with the default sizes 64 bytes are
        // offered to a buffer of 32.
        at += taken;
        drain();
    }
    while (heatshrink_decoder_finish(decoder.get()) == kHeatshrinkFinishMore) drain();
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Vectors worked by hand from the stream layout, not made by our encoder.
TEST(Heatshrink, DecodesHandWorkedStreams) {
    // Bits are read from the highest down. A 1 is followed by eight literal bits; a 0 by distance
    // minus 1 in window bits and count minus 1 in lookahead bits. For "run", A0 80 08 splits into
    // 1 01000001 ('A'), then 0 0000000 00010 (distance 1, count 3), and two padding bits.
    struct Case {
        const char* name;
        std::uint8_t window;
        std::uint8_t lookahead;
        Bytes packed;
        Bytes plain;
    };
    const Case cases[] = {
        // 'A' as a literal, then distance 1 count 3 (a run over the byte just written).
        {"run", 7, 5, {0xA0, 0x80, 0x08}, text("AAAA")},
        // A reference before any output copies from the zero-filled window.
        {"zero window", 7, 5, {0x00, 0x10}, Bytes(3, 0)},
        // 'A', 'B', then distance 2 count 4 with eight distance bits and four count bits.
        {"overlap", 8, 4, {0xA0, 0xD0, 0x80, 0x26}, text("ABABAB")},
        // Trailing padding bits that start a reference are no output.
        {"padding", 7, 5, {0xA0, 0x80}, text("A")},
        {"empty", 7, 5, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.packed, c.window, c.lookahead), c.plain) << c.name;
        // One byte in, one byte out and a one-byte buffer make the decoder stop in the middle of
        // fields and copies and resume there.
        EXPECT_EQ(decode(c.packed, c.window, c.lookahead, 1, 1, 1), c.plain) << c.name;
    }
}

TEST(Heatshrink, RejectsUnsupportedSizesAndNullArguments) {
    // The limits shown are an input buffer of at least 1, a window of 4 to 15 bits, and a
    // lookahead of at least 3 bits that does not exceed the window. The sizes 4/3 and 15/8 are
    // used successfully further down.
    EXPECT_EQ(heatshrink_decoder_alloc(0, 8, 4), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(32, 3, 3), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(32, 16, 5), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(32, 8, 2), nullptr);
    EXPECT_EQ(heatshrink_decoder_alloc(32, 6, 7), nullptr);
    std::size_t count = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(heatshrink_decoder_sink(nullptr, &byte, 1, &count), kHeatshrinkSinkErrorNull);
    EXPECT_EQ(heatshrink_decoder_poll(nullptr, &byte, 1, &count), kHeatshrinkPollErrorNull);
    EXPECT_EQ(heatshrink_decoder_finish(nullptr), kHeatshrinkFinishErrorNull);
    heatshrink_decoder_free(nullptr);
}

TEST(Heatshrink, SinkTakesNoMoreThanTheBufferHolds) {
    DecoderPtr decoder(heatshrink_decoder_alloc(4, 7, 5));
    const Bytes input(10, 0xFF);
    std::size_t taken = 0;
    EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), input.data(), input.size(), &taken),
              kHeatshrinkSinkOk);
    // Of the ten bytes offered four fit. As nothing is polled, the second call finds no room and
    // takes none.
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(heatshrink_decoder_sink(decoder.get(), input.data(), input.size(), &taken),
              kHeatshrinkSinkFull);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), kHeatshrinkFinishMore);
    // The reset drops the four unread bytes, so the same finish call now reports done.
    heatshrink_decoder_reset(decoder.get());
    EXPECT_EQ(heatshrink_decoder_finish(decoder.get()), kHeatshrinkFinishDone);
}

// A decoder reset in the middle of a stream starts again with an empty window.
TEST(Heatshrink, ResetForgetsTheWindow) {
    DecoderPtr decoder(heatshrink_decoder_alloc(32, 7, 5));
    Bytes out(8);
    std::size_t count = 0;
    const Bytes literal = {0xA0, 0x80};  // 'A' and padding
    heatshrink_decoder_sink(decoder.get(), literal.data(), literal.size(), &count);
    heatshrink_decoder_poll(decoder.get(), out.data(), out.size(), &count);
    ASSERT_EQ(count, 1u);
    heatshrink_decoder_reset(decoder.get());
    // With the old window kept, this copy would give "AAA" instead of zeros. The reset must also
    // drop the padding bits of the first input, or they would be read as the start of this
    // reference.
    const Bytes reference = {0x00, 0x10};  // distance 1 count 3
    heatshrink_decoder_sink(decoder.get(), reference.data(), reference.size(), &count);
    heatshrink_decoder_poll(decoder.get(), out.data(), out.size(), &count);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + count), Bytes(3, 0));
}

TEST(Heatshrink, EncoderOutputDecodesUnderEachSize) {
    // A fixed seed, and plain remainders instead of a library distribution, give the same data on
    // every platform.
    std::mt19937 random(7);
    Bytes plain;
    // Repeats near and far (beyond the smaller windows) and noise between them.
    for (int block = 0; block < 200; ++block) {
        const std::size_t start = plain.size();
        for (int i = 0; i < 20; ++i) plain.push_back(static_cast<std::uint8_t>(random() % 7));
        if (start >= 700)
            plain.insert(plain.end(), plain.begin() + start - 700, plain.begin() + start - 650);
        plain.insert(plain.end(), plain.begin() + start, plain.begin() + start + 20);
    }
    // A window of n bits reaches 2^n bytes back: 16 for 4 bits, 512 for 9 and 32768 for 15.
    // Repeats from about 700 bytes back are therefore in reach of the last size only.
    const std::pair<std::uint8_t, std::uint8_t> sizes[] = {{7, 5}, {8, 5}, {9, 5},
                                                           {6, 5}, {4, 3}, {15, 8}};
    for (const auto& [window, lookahead] : sizes) {
        const Bytes packed = platform::HeatshrinkEncoder::encode(plain, window, lookahead);
        // A literal costs nine bits, so output of literals alone would be longer than the input. A
        // smaller result shows that references are used.
        EXPECT_LT(packed.size(), plain.size()) << int(window);
        EXPECT_EQ(decode(packed, window, lookahead), plain) << int(window);
        // The input step of 7 exceeds the buffer of 5, so sinks are partial, and pieces of 13
        // bytes cut copies at other places than the defaults do.
        EXPECT_EQ(decode(packed, window, lookahead, 7, 13, 5), plain) << int(window);
    }
    EXPECT_THROW(platform::HeatshrinkEncoder::encode(plain, 16, 5), std::invalid_argument);
}

}  // namespace
