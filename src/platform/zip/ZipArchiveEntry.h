#pragma once

#include "platform/zip/ZipSource.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace platform {

// One entry of an archive as its central directory describes it. Sizes and the CRC-32 are
// the central directory's: entries written with a data descriptor carry zeros in their local
// header.
class ZipArchiveEntry {
public:
    struct Record {
        std::string name;
        std::uint16_t flags = 0;
        std::uint16_t method = 0;
        std::uint32_t crc32 = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t size = 0;
        // Where the compressed bytes start, past the local header; meaningful only when the
        // entry can be extracted.
        std::uint64_t dataOffset = 0;
        bool zip64 = false;
        bool spansDisks = false;
    };

    ZipArchiveEntry(std::shared_ptr<const ZipSource> source, Record record);

    const std::string& GetFullName() const { return mRecord.name; }
    // Uncompressed size in bytes.
    std::uint64_t GetSize() const { return mRecord.size; }
    bool IsDirectory() const;
    // False for encrypted entries, entries with Zip64 markers, unknown methods and stored
    // entries whose two sizes differ: these are refused rather than misread.
    bool CanExtract() const;
    // A new stream over the uncompressed bytes on each call (several may be read at once);
    // empty when the entry cannot be extracted.
    std::shared_ptr<std::istream> GetDecompressionStream() const;

private:
    std::shared_ptr<const ZipSource> mSource;
    Record mRecord;
};

}  // namespace platform
