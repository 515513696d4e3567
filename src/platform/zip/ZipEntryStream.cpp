/*
 * Turns an entry's compressed bytes into a readable stream, one block at a time. When the stream's
 * current block is used up, underflow asks fill for the next one; fill reads input through the
 * source and runs the decoder until the block is complete. A running CRC-32 covers the produced
 * bytes, and any failure is thrown from fail and remembered.
 */
#include "platform/zip/ZipEntryStream.h"

#include "platform/zip/ZipDecoder.h"

#include <zlib.h>
#include <algorithm>
#include <stdexcept>

namespace platform {
namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kOutputChunk = 64 * 1024;

}  // namespace

ZipEntryStream::ZipEntryStream(std::shared_ptr<const ZipSource> source,
                               std::unique_ptr<ZipDecoder> decoder, const Layout& layout)
    : std::istream(nullptr), mBuffer(std::move(source), std::move(decoder), layout) {
    // The base is built before mBuffer exists, so it starts with no buffer and badbit set; rdbuf
    // attaches the finished buffer and clears that state.
    rdbuf(&mBuffer);
}

ZipEntryStream::~ZipEntryStream() = default;

ZipEntryStream::Buffer::Buffer(std::shared_ptr<const ZipSource> source,
                               std::unique_ptr<ZipDecoder> decoder, const Layout& layout)
    : mSource(std::move(source)), mDecoder(std::move(decoder)), mLayout(layout) {
    mCrc = crc32(0L, Z_NULL, 0);
}

ZipEntryStream::Buffer::~Buffer() = default;

void ZipEntryStream::Buffer::fail(const char* what) {
    // The flag outlives the exception: if a caller clears badbit and reads on, underflow fails
    // again instead of using a decoder in an unknown state.
    mFailed = true;
    setg(nullptr, nullptr, nullptr);
    // std::istream turns an exception from its buffer into badbit, which tells a damaged
    // entry apart from its regular end.
    throw std::runtime_error(what);
}

ZipEntryStream::Buffer::int_type ZipEntryStream::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (mFailed) fail("zip entry is damaged");
    if (mProduced == mLayout.size) {
        // An empty entry never reaches the check below, so its CRC-32 is compared here.
        if (mProduced == 0 && static_cast<std::uint32_t>(mCrc) != mLayout.crc32) {
            fail("zip entry failed its CRC-32 check");
        }
        return traits_type::eof();
    }
    if (mOut.empty()) {
        mOut.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunk, mLayout.size)));
    }
    // An entry of 150000 bytes comes out as blocks of 65536, 65536 and 18928.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(mOut.size(), mLayout.size - mProduced));
    const std::size_t got = fill(mOut.data(), want);
    mCrc = crc32(mCrc, mOut.data(), static_cast<uInt>(got));
    mProduced += got;
    // Checked before setg, so the block that completes a mismatched entry is never exposed to the
    // reader.
    if (mProduced == mLayout.size && static_cast<std::uint32_t>(mCrc) != mLayout.crc32) {
        fail("zip entry failed its CRC-32 check");
    }
    auto* begin = reinterpret_cast<char*>(mOut.data());
    setg(begin, begin, begin + got);
    return traits_type::to_int_type(*gptr());
}

// Returns exactly want bytes or throws, so underflow always has a first character to return.
std::size_t ZipEntryStream::Buffer::fill(unsigned char* out, std::size_t want) {
    unsigned char* const start = out;
    while (want > 0) {
        const std::uint64_t consumed = mReadOffset;
        if (mInLeft == 0 && consumed < mLayout.compressedSize) {
            if (mIn.empty()) {
                mIn.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(kInputChunk, mLayout.compressedSize)));
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(mIn.size(), mLayout.compressedSize - consumed));
            if (!mSource->readAt(mLayout.dataOffset + consumed, mIn.data(), n)) {
                fail("zip entry could not be read");
            }
            mReadOffset += n;
            mInNext = mIn.data();
            mInLeft = n;
        }
        const unsigned char* inBefore = mInNext;
        unsigned char* outBefore = out;
        const ZipDecoder::Result result = mDecoder->decode(mInNext, mInLeft, out, want);
        if (result == ZipDecoder::Result::Error) fail("zip entry data is corrupt");
        if (result == ZipDecoder::Result::End) {
            if (want > 0) fail("zip entry ends before its declared size");
            break;
        }
        // Neither input taken nor output made: the data is cut short (or stalls the decoder),
        // and looping would never end.
        if (mInNext == inBefore && out == outBefore) fail("zip entry data is truncated");
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace platform
