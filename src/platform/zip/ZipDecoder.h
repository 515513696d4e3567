#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Incremental decoder of one compression method of zip entries.
class ZipDecoder {
public:
    enum class Result { Ok, End, Error };

    static constexpr std::uint16_t kStored = 0;
    static constexpr std::uint16_t kDeflated = 8;
    static constexpr std::uint16_t kBzip2 = 12;
    static constexpr std::uint16_t kLzma = 14;
    // What an LZMA entry's decoder may take: a window as large as the largest image a package
    // carries, with room for the decoder's own tables. An entry that asks for more is
    // refused as damaged, before anything is allocated.
    static constexpr std::uint64_t kMaxLzmaMemory = 72u * 1024 * 1024;

    static bool supports(std::uint16_t method);
    // Empty for a method that is not supported. The uncompressed size bounds the memory a
    // decoder may take for its window, whatever the entry's header asks for.
    static std::unique_ptr<ZipDecoder> create(std::uint16_t method, std::uint64_t uncompressedSize);

    virtual ~ZipDecoder() = default;

    // Consumes input and produces output, advancing the pointers and shrinking the counts.
    // End: the compressed stream ended; Error: the data is damaged.
    virtual Result decode(const unsigned char*& in, std::size_t& inLeft, unsigned char*& out,
                          std::size_t& outLeft) = 0;

    // The most memory the decoder held at once through its library, where it counts it (the
    // LZMA decoder); 0 for the others.
    virtual std::uint64_t peakMemory() const { return 0; }
};

}  // namespace platform
