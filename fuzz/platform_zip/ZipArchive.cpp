// Opens the input as an archive and streams every entry the way the firmware provider does,
// in the device's chunk size, so that the end record, the central directory, the local
// headers and each method's decoder all see the bytes.
#include "platform/zip/ZipArchive.h"
#include "platform/zip/ZipMemorySource.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Enough for several buffer refills; a tiny input that expands further teaches nothing new.
constexpr std::uint64_t kMaxBytesPerEntry = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source =
        std::make_shared<platform::ZipMemorySource>(std::vector<unsigned char>(data, data + size));
    const auto archive = platform::ZipArchive::Open(source);
    if (!archive) return 0;
    archive->GetEntry("manifest.json");
    char chunk[466];
    for (std::size_t i = 0; i < archive->GetEntriesCount(); ++i) {
        const auto entry = archive->GetEntry(i);
        entry->IsDirectory();
        const auto stream = entry->GetDecompressionStream();
        if (!stream) continue;
        const std::uint64_t limit = std::min(entry->GetSize(), kMaxBytesPerEntry);
        std::uint64_t total = 0;
        while (total < limit && stream->read(chunk, sizeof chunk)) total += sizeof chunk;
    }
    return 0;
}
