/*
 * Opens a ZIP archive by reading its directory and serves its entries by name or index. It starts
 * at the end of the source, where the end record tells where the central directory lies, then
 * reads that directory whole and walks its records. Offsets and lengths are checked against the
 * region they must lie in before they are used, and a failed check makes the whole open answer
 * null. No entry data is read or unpacked here; an entry is given the source and the place of its
 * data.
 */
#include "platform/zip/ZipArchive.h"

#include <algorithm>
#include <cstdint>

namespace platform {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// The fixed parts of the three records; names, extra fields and comments of variable length follow
// them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::uint32_t kZip64Marker32 = 0xffffffff;
constexpr std::uint16_t kZip64Marker16 = 0xffff;

// Built byte by byte, so neither the alignment of `p` nor the byte order of the machine matters:
// 0x50 0x4b gives 0x4b50.
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char* p) {
    // Widened before the shift, because a top byte of 0x80 or more shifted by 24 would not fit an
    // int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct EndRecord {
    std::uint64_t position = 0;
    std::uint16_t entries = 0;
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
};

// The end record is the last one whose comment fits in the file; a signature inside the
// comment could fool a scan, but everything read through it is bounds-checked all the same.
bool findEndRecord(const ZipSource& source, EndRecord& end) {
    const std::uint64_t fileSize = source.size();
    if (fileSize < kEndSize) return false;
    // The comment's length is a 16-bit field, so the record starts within the last 22 + 65535 =
    // 65557 bytes.
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
    std::vector<unsigned char> tail(tailSize);
    const std::uint64_t tailStart = fileSize - tailSize;
    if (!source.readAt(tailStart, tail.data(), tailSize)) return false;
    // Scans backwards from the last place where a whole record fits. The test comes before the
    // decrement so that position 0 is still visited and the unsigned counter does not wrap: a
    // 22-byte source starts at 1 and looks at 0.
    for (std::size_t pos = tailSize - kEndSize + 1; pos-- > 0;) {
        const unsigned char* p = tail.data() + pos;
        if (le32(p) != kEndSignature) continue;
        // A match whose comment would run past the end is not the record; the scan goes on towards
        // the front.
        if (pos + kEndSize + le16(p + 20) > tailSize) continue;
        // One disk only: spanned archives are not packages this reader opens.
        if (le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != le16(p + 10)) return false;
        end.position = tailStart + pos;
        end.entries = le16(p + 10);
        end.directorySize = le32(p + 12);
        end.directoryOffset = le32(p + 16);
        return true;
    }
    return false;
}

}  // namespace

ZipArchive::Ptr ZipArchive::Open(std::shared_ptr<const ZipSource> source) {
    if (!source) return nullptr;
    EndRecord end;
    if (!findEndRecord(*source, end)) return nullptr;
    // Zip64 archives keep their real counts elsewhere; they are refused, not misread.
    if (end.entries == kZip64Marker16 || end.directorySize == kZip64Marker32 ||
        end.directoryOffset == kZip64Marker32) {
        return nullptr;
    }
    // Added in 64 bits, as the sum of two 32-bit fields could wrap and pass the check.
    const std::uint64_t directoryEnd =
        static_cast<std::uint64_t>(end.directoryOffset) + end.directorySize;
    if (directoryEnd > end.position) return nullptr;
    // Each record takes at least 46 bytes, so an impossible count is refused before memory is set
    // aside for it.
    if (static_cast<std::uint64_t>(end.entries) * kCentralSize > end.directorySize) return nullptr;

    std::vector<unsigned char> directory(end.directorySize);
    if (!source->readAt(end.directoryOffset, directory.data(), directory.size())) return nullptr;

    auto archive = std::shared_ptr<ZipArchive>(new ZipArchive());
    archive->mEntries.reserve(end.entries);
    std::size_t pos = 0;
    for (std::uint16_t i = 0; i < end.entries; ++i) {
        // `pos` does not exceed the directory's size, since each record is checked whole before it
        // is stepped over; the subtraction therefore cannot wrap.
        if (directory.size() - pos < kCentralSize) return nullptr;
        const unsigned char* p = directory.data() + pos;
        if (le32(p) != kCentralSignature) return nullptr;
        const std::size_t nameLength = le16(p + 28);
        const std::size_t extraLength = le16(p + 30);
        const std::size_t commentLength = le16(p + 32);
        const std::size_t recordSize = kCentralSize + nameLength + extraLength + commentLength;
        if (directory.size() - pos < recordSize) return nullptr;

        ZipArchiveEntry::Record record;
        record.flags = le16(p + 8);
        record.method = le16(p + 10);
        record.crc32 = le32(p + 16);
        const std::uint32_t compressedSize = le32(p + 20);
        const std::uint32_t size = le32(p + 24);
        const std::uint16_t disk = le16(p + 34);
        const std::uint32_t localOffset = le32(p + 42);
        record.compressedSize = compressedSize;
        record.size = size;
        record.name.assign(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
        // Such an entry does not fail the archive. It is kept with this flag set, and its local
        // header is not looked up because the offset may be a mere marker.
        record.zip64 = compressedSize == kZip64Marker32 || size == kZip64Marker32 ||
                       localOffset == kZip64Marker32 || disk == kZip64Marker16;
        record.spansDisks = disk != 0;

        if (!record.zip64) {
            // The local header and the data behind it must lie before the central directory.
            const std::uint64_t headerEnd = static_cast<std::uint64_t>(localOffset) + kLocalSize;
            if (headerEnd > end.directoryOffset) return nullptr;
            unsigned char local[kLocalSize];
            if (!source->readAt(localOffset, local, sizeof local)) return nullptr;
            if (le32(local) != kLocalSignature) return nullptr;
            // The local header has its own name and extra lengths, which may differ from the
            // central ones. A header at 0 with a 5-byte name and no extra field puts the data at
            // 30 + 5 = 35.
            record.dataOffset = headerEnd + le16(local + 26) + le16(local + 28);
            // The first test guarantees that the subtraction in the second one does not go below
            // zero.
            if (record.dataOffset > end.directoryOffset ||
                record.compressedSize > end.directoryOffset - record.dataOffset) {
                return nullptr;
            }
        }

        const std::size_t index = archive->mEntries.size();
        // The name is indexed first, because the record is moved away on the next line.
        archive->mByName.emplace(record.name, index);
        archive->mEntries.push_back(std::make_shared<ZipArchiveEntry>(source, std::move(record)));
        pos += recordSize;
    }
    return archive;
}

// Names must match exactly as stored in the directory; an unknown one gives null.
std::shared_ptr<ZipArchiveEntry> ZipArchive::GetEntry(const std::string& name) const {
    const auto it = mByName.find(name);
    return it == mByName.end() ? nullptr : mEntries[it->second];
}

// Indexes follow the order of the central directory, from 0; one past the end gives null.
std::shared_ptr<ZipArchiveEntry> ZipArchive::GetEntry(std::size_t index) const {
    return index < mEntries.size() ? mEntries[index] : nullptr;
}

}  // namespace platform
