#pragma once

#include "platform/zip/ZipSource.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

namespace platform {

class ZipDecoder;

// The uncompressed bytes of one entry. The stream ends at the size the central directory
// declares, whatever the compressed data would still yield, and the CRC-32 is checked
// before the last bytes are handed out: a damaged entry (wrong CRC-32, corrupt or short
// compressed data) sets badbit on the read that would deliver them.
class ZipEntryStream final : public std::istream {
public:
    struct Layout {
        std::uint64_t dataOffset = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        std::uint32_t crc32 = 0;
    };

    ZipEntryStream(std::shared_ptr<const ZipSource> source, std::unique_ptr<ZipDecoder> decoder,
                   const Layout& layout);
    ~ZipEntryStream() override;

private:
    class Buffer final : public std::streambuf {
    public:
        Buffer(std::shared_ptr<const ZipSource> source, std::unique_ptr<ZipDecoder> decoder,
               const Layout& layout);
        ~Buffer() override;

    protected:
        int_type underflow() override;

    private:
        std::size_t fill(unsigned char* out, std::size_t want);
        [[noreturn]] void fail(const char* what);

        std::shared_ptr<const ZipSource> mSource;
        std::unique_ptr<ZipDecoder> mDecoder;
        Layout mLayout;
        std::vector<unsigned char> mIn;
        std::vector<unsigned char> mOut;
        const unsigned char* mInNext = nullptr;
        std::size_t mInLeft = 0;
        std::uint64_t mReadOffset = 0;
        std::uint64_t mProduced = 0;
        unsigned long mCrc = 0;
        bool mFailed = false;
    };

    Buffer mBuffer;
};

}  // namespace platform
