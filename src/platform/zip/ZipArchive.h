#pragma once

#include "platform/zip/ZipArchiveEntry.h"
#include "platform/zip/ZipSource.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

// The entries of a zip archive, read from its end record and central directory. Every
// offset and size is checked against the source when the archive is opened; an archive
// that does not fit (truncated, offsets outside it, multi-disk or Zip64 end records) is
// not opened at all.
class ZipArchive {
public:
    using Ptr = std::shared_ptr<ZipArchive>;

    // Empty when the source does not hold a readable archive.
    static Ptr Open(std::shared_ptr<const ZipSource> source);

    // The entry of exactly this name (the first one when a name is repeated), or empty.
    // Names are only looked up, never used as host paths.
    std::shared_ptr<ZipArchiveEntry> GetEntry(const std::string& name) const;
    std::shared_ptr<ZipArchiveEntry> GetEntry(std::size_t index) const;
    std::size_t GetEntriesCount() const { return mEntries.size(); }

private:
    std::vector<std::shared_ptr<ZipArchiveEntry>> mEntries;
    std::unordered_map<std::string, std::size_t> mByName;
};

}  // namespace platform
