/*
 * Compresses a buffer in one pass: at each position it searches earlier positions with the same
 * byte for the longest match, then writes a back-reference where that costs fewer bits than
 * literals, or else one literal. The candidates come from linked chains, one per byte value, that
 * grow as positions are coded. BitWriter collects the codes; its finish must come last, since it
 * pads the final byte and gives the buffer away.
 */
#include "platform/heatshrink/HeatshrinkEncoder.h"

#include <stdexcept>

namespace platform {
namespace {

// Most significant bit first; the last byte is padded with zero bits.
class BitWriter {
public:
    // Appends the low `count` bits of value: put(5, 3) writes 1, 0, 1.
    void put(std::uint32_t value, unsigned count) {
        for (unsigned bit = count; bit-- > 0;) {
            mByte = static_cast<std::uint8_t>((mByte << 1) | ((value >> bit) & 1u));
            if (++mUsed == 8) {
                mOut.push_back(mByte);
                mByte = 0;
                mUsed = 0;
            }
        }
    }
    std::vector<std::uint8_t> finish() {
        // Three bits 101 left over become 0xA0. At most seven zeros are added, too few to be read
        // as a back-reference, the shortest of which takes eight bits.
        if (mUsed > 0) mOut.push_back(static_cast<std::uint8_t>(mByte << (8 - mUsed)));
        return std::move(mOut);
    }

private:
    std::vector<std::uint8_t> mOut;
    std::uint8_t mByte = 0;
    unsigned mUsed = 0;
};

// How many earlier positions with the same byte are compared at most per position.
constexpr unsigned kMaxCandidates = 64;

}  // namespace

std::vector<std::uint8_t> HeatshrinkEncoder::encode(const std::uint8_t* data, std::size_t length,
                                                    std::uint8_t windowBits,
                                                    std::uint8_t lookaheadBits) {
    if (windowBits < 4 || windowBits > 15 || lookaheadBits < 3 || lookaheadBits > windowBits) {
        throw std::invalid_argument("heatshrink: unsupported window or lookahead size");
    }
    const std::size_t window = std::size_t{1} << windowBits;
    const std::size_t maxCount = std::size_t{1} << lookaheadBits;
    const unsigned referenceBits = 1u + windowBits + lookaheadBits;
    constexpr std::size_t kNone = ~std::size_t{0};

    // Earlier positions of each byte value, newest first, for the match search.
    std::vector<std::size_t> last(256, kNone);
    std::vector<std::size_t> previous(length, kNone);
    // Must run once per position in rising order: the search relies on each chain going from
    // newest to oldest.
    const auto remember = [&](std::size_t at) {
        previous[at] = last[data[at]];
        last[data[at]] = at;
    };

    BitWriter out;
    std::size_t pos = 0;
    while (pos < length) {
        std::size_t bestCount = 0;
        std::size_t bestDistance = 0;
        unsigned tried = 0;
        // Distances grow along the chain, so the first candidate outside the window ends the
        // search.
        for (std::size_t candidate = last[data[pos]];
             candidate != kNone && pos - candidate <= window && tried < kMaxCandidates;
             candidate = previous[candidate], ++tried) {
            std::size_t count = 0;
            // The match may run past pos into bytes it will itself produce, since the decoder
            // copies byte by byte: in six equal bytes, position 1 matches position 0 with count 5.
            while (count < maxCount && pos + count < length &&
                   data[candidate + count] == data[pos + count]) {
                ++count;
            }
            // Strictly longer, so the nearest of equally long matches is kept.
            if (count > bestCount) {
                bestCount = count;
                bestDistance = pos - candidate;
                if (count == maxCount) break;
            }
        }
        // A literal costs 9 bits. With 8 window bits and 4 lookahead bits a reference costs 13, so
        // a match of one byte (9) stays literal and one of two (18) becomes a reference.
        if (bestCount * 9 > referenceBits) {
            out.put(0, 1);
            out.put(static_cast<std::uint32_t>(bestDistance - 1), windowBits);
            out.put(static_cast<std::uint32_t>(bestCount - 1), lookaheadBits);
            // Positions inside the match join the chains too, so that later matches can start
            // there.
            for (std::size_t i = 0; i < bestCount; ++i) remember(pos + i);
            pos += bestCount;
        } else {
            out.put(1, 1);
            out.put(data[pos], 8);
            remember(pos);
            ++pos;
        }
    }
    return out.finish();
}

}  // namespace platform
