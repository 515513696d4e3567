#include "platform/zip/ZipDecoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {
namespace {

// Moves both windows past what one step read and wrote.
void advance(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
             std::size_t& outLeft, std::size_t used, std::size_t made) {
    in += used;
    inLeft -= used;
    out += made;
    outLeft -= made;
}

class StoredDecoder final : public ZipDecoder {
public:
    Result decode(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
                  std::size_t& outLeft) override {
        const std::size_t n = std::min(inLeft, outLeft);
        if (n > 0) std::memcpy(out, in, n);
        advance(in, inLeft, out, outLeft, n, n);
        return Result::Ok;
    }
};

// The callers hand in buffers of at most a few hundred kilobytes; larger counts are cut so
// that the libraries' 32-bit counters never wrap.
constexpr std::size_t kMaxStep = std::numeric_limits<unsigned int>::max();

class DeflateDecoder final : public ZipDecoder {
public:
    DeflateDecoder() {
        // Raw deflate: zip entries carry neither the zlib header nor its checksum.
        mOk = inflateInit2(&mStream, -MAX_WBITS) == Z_OK;
    }
    ~DeflateDecoder() override {
        if (mOk) inflateEnd(&mStream);
    }

    Result decode(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
                  std::size_t& outLeft) override {
        if (!mOk) return Result::Error;
        const auto inStep = static_cast<uInt>(std::min(inLeft, kMaxStep));
        const auto outStep = static_cast<uInt>(std::min(outLeft, kMaxStep));
        mStream.next_in = const_cast<Bytef*>(in);
        mStream.avail_in = inStep;
        mStream.next_out = out;
        mStream.avail_out = outStep;
        const int rc = inflate(&mStream, Z_NO_FLUSH);
        const std::size_t used = inStep - mStream.avail_in;
        const std::size_t made = outStep - mStream.avail_out;
        advance(in, inLeft, out, outLeft, used, made);
        if (rc == Z_STREAM_END) return Result::End;
        // Z_BUF_ERROR only says no progress was possible; the caller judges whether more
        // input was still to come.
        if (rc == Z_OK || rc == Z_BUF_ERROR) return Result::Ok;
        return Result::Error;
    }

private:
    z_stream mStream{};
    bool mOk = false;
};

class Bzip2Decoder final : public ZipDecoder {
public:
    Bzip2Decoder() { mOk = BZ2_bzDecompressInit(&mStream, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override {
        if (mOk) BZ2_bzDecompressEnd(&mStream);
    }

    Result decode(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
                  std::size_t& outLeft) override {
        if (!mOk) return Result::Error;
        const auto inStep = static_cast<unsigned int>(std::min(inLeft, kMaxStep));
        const auto outStep = static_cast<unsigned int>(std::min(outLeft, kMaxStep));
        mStream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        mStream.avail_in = inStep;
        mStream.next_out = reinterpret_cast<char*>(out);
        mStream.avail_out = outStep;
        const int rc = BZ2_bzDecompress(&mStream);
        const std::size_t used = inStep - mStream.avail_in;
        const std::size_t made = outStep - mStream.avail_out;
        advance(in, inLeft, out, outLeft, used, made);
        if (rc == BZ_STREAM_END) return Result::End;
        if (rc == BZ_OK) return Result::Ok;
        return Result::Error;
    }

private:
    bz_stream mStream{};
    bool mOk = false;
};

// The LZMA library's memory, counted and held to the decoder's ceiling: a request past it is
// refused (the library then reports a memory error), so no allocation ever goes over it.
class CountedMemory {
public:
    CountedMemory() {
        mAllocator.alloc = &CountedMemory::allocate;
        mAllocator.free = &CountedMemory::release;
        mAllocator.opaque = this;
    }
    CountedMemory(const CountedMemory&) = delete;
    CountedMemory& operator=(const CountedMemory&) = delete;

    const lzma_allocator* allocator() const { return &mAllocator; }
    std::uint64_t peak() const { return mPeak; }

private:
    // Each block carries its size in front, aligned as malloc aligns.
    static constexpr std::size_t kPrefix = alignof(std::max_align_t);

    static void* allocate(void* opaque, std::size_t count, std::size_t size) {
        auto* self = static_cast<CountedMemory*>(opaque);
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
        const std::size_t bytes = count * size;
        if (bytes > ZipDecoder::kMaxLzmaMemory - self->mInUse) return nullptr;
        void* block = std::malloc(bytes + kPrefix);
        if (block == nullptr) return nullptr;
        std::memcpy(block, &bytes, sizeof bytes);
        self->mInUse += bytes;
        self->mPeak = std::max(self->mPeak, self->mInUse);
        return static_cast<unsigned char*>(block) + kPrefix;
    }

    static void release(void* opaque, void* pointer) {
        if (pointer == nullptr) return;
        auto* self = static_cast<CountedMemory*>(opaque);
        void* block = static_cast<unsigned char*>(pointer) - kPrefix;
        std::size_t bytes = 0;
        std::memcpy(&bytes, block, sizeof bytes);
        self->mInUse -= bytes;
        std::free(block);
    }

    lzma_allocator mAllocator{};
    std::uint64_t mInUse = 0;
    std::uint64_t mPeak = 0;
};

// Zip's LZMA entries start with a version (2 bytes), the size of the properties (2 bytes,
// little-endian, always 5) and the properties; raw LZMA1 data follows.
class LzmaDecoder final : public ZipDecoder {
public:
    explicit LzmaDecoder(std::uint64_t uncompressedSize) : mUncompressedSize(uncompressedSize) {
        mStream.allocator = mMemory.allocator();
    }
    ~LzmaDecoder() override { lzma_end(&mStream); }

    Result decode(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
                  std::size_t& outLeft) override {
        if (!mStarted) {
            while (mHeaderLength < kHeaderSize && inLeft > 0) {
                mHeader[mHeaderLength++] = *in++;
                --inLeft;
            }
            if (mHeaderLength < kHeaderSize) return Result::Ok;
            if (!start()) return Result::Error;
        }
        mStream.next_in = in;
        mStream.avail_in = inLeft;
        mStream.next_out = out;
        mStream.avail_out = outLeft;
        const lzma_ret rc = lzma_code(&mStream, LZMA_RUN);
        const std::size_t used = inLeft - mStream.avail_in;
        const std::size_t made = outLeft - mStream.avail_out;
        advance(in, inLeft, out, outLeft, used, made);
        if (rc == LZMA_STREAM_END) return Result::End;
        if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return Result::Ok;
        return Result::Error;
    }

    std::uint64_t peakMemory() const override { return mMemory.peak(); }

private:
    static constexpr std::size_t kPropsSize = 5;
    static constexpr std::size_t kHeaderSize = 4 + kPropsSize;

    bool start() {
        const unsigned propsSize = mHeader[2] | (mHeader[3] << 8);
        if (propsSize != kPropsSize) return false;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, mHeader + 4, kPropsSize) != LZMA_OK) {
            return false;
        }
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // The window never needs to reach further back than the entry's own length; the
        // header's size is only believed up to that, so a small entry cannot make the
        // decoder allocate gigabytes.
        const std::uint64_t needed = std::max<std::uint64_t>(mUncompressedSize, LZMA_DICT_SIZE_MIN);
        if (options->dict_size > needed) options->dict_size = static_cast<std::uint32_t>(needed);
        // The entry's size is the sender's word too: past the ceiling the entry is refused
        // before the decoder is made.
        const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
        const bool ok = usage != UINT64_MAX && usage <= kMaxLzmaMemory &&
                        lzma_raw_decoder(&mStream, filters) == LZMA_OK;
        free(filters[0].options);
        mStarted = ok;
        return ok;
    }

    CountedMemory mMemory;
    std::uint64_t mUncompressedSize;
    unsigned char mHeader[kHeaderSize] = {};
    std::size_t mHeaderLength = 0;
    lzma_stream mStream = LZMA_STREAM_INIT;
    bool mStarted = false;
};

}  // namespace

bool ZipDecoder::supports(std::uint16_t method) {
    return method == kStored || method == kDeflated || method == kBzip2 || method == kLzma;
}

std::unique_ptr<ZipDecoder> ZipDecoder::create(std::uint16_t method,
                                               std::uint64_t uncompressedSize) {
    switch (method) {
        case kStored:
            return std::make_unique<StoredDecoder>();
        case kDeflated:
            return std::make_unique<DeflateDecoder>();
        case kBzip2:
            return std::make_unique<Bzip2Decoder>();
        case kLzma:
            return std::make_unique<LzmaDecoder>(uncompressedSize);
        default:
            return nullptr;
    }
}

}  // namespace platform
