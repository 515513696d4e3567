/*
 * Judges from an entry's central directory record whether its data can be read, and builds the
 * stream that reads it. GetDecompressionStream asks CanExtract first, then joins a new decoder
 * with the entry's offset, sizes and CRC-32. Creating the stream reads nothing from the source
 * yet.
 */
#include "platform/zip/ZipArchiveEntry.h"

#include "platform/zip/ZipDecoder.h"
#include "platform/zip/ZipEntryStream.h"

namespace platform {
namespace {

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagMaskedHeaders = 0x2000;

}  // namespace

ZipArchiveEntry::ZipArchiveEntry(std::shared_ptr<const ZipSource> source, Record record)
    : mSource(std::move(source)), mRecord(std::move(record)) {}

bool ZipArchiveEntry::IsDirectory() const {
    return !mRecord.name.empty() && mRecord.name.back() == '/';
}

bool ZipArchiveEntry::CanExtract() const {
    if (mRecord.zip64 || mRecord.spansDisks) return false;
    if (mRecord.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders)) return false;
    if (!ZipDecoder::supports(mRecord.method)) return false;
    // Stored bytes are their own output, so 100 stored bytes could never fill a declared size of
    // 120.
    if (mRecord.method == ZipDecoder::kStored && mRecord.compressedSize != mRecord.size) {
        return false;
    }
    return true;
}

std::shared_ptr<std::istream> ZipArchiveEntry::GetDecompressionStream() const {
    if (!CanExtract()) return nullptr;
    auto decoder = ZipDecoder::create(mRecord.method, mRecord.size);
    if (!decoder) return nullptr;
    ZipEntryStream::Layout layout;
    layout.dataOffset = mRecord.dataOffset;
    layout.compressedSize = mRecord.compressedSize;
    layout.size = mRecord.size;
    layout.crc32 = mRecord.crc32;
    // Streams share only the source; decoder and position belong to each one.
    return std::make_shared<ZipEntryStream>(mSource, std::move(decoder), layout);
}

}  // namespace platform
