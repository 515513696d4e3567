// A firmware package as the web service or a user may hand it over, checked for the device of
// hardware "HW-T1" and streamed the way the flash steps stream it. The input is the package's
// content, parts split at NUL bytes: the text of "manifest.json", then entry names and
// contents in turn; they are stored in a valid archive so that the manifest's checks are
// reached. A package that is accepted maps only entries it holds, counts their sizes, and
// every mapped image streams exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "core/common/DebugLog.h"
#include "resources/firmware/DeviceUpdateZip.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Entry {
    std::string name;
    std::string content;
};

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A zip archive of stored entries.
std::string storedArchive(const std::vector<Entry>& entries) {
    std::string archive;
    std::string directory;
    for (const Entry& e : entries) {
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                             static_cast<uInt>(e.content.size())));
        const auto size = static_cast<std::uint32_t>(e.content.size());
        const auto offset = static_cast<std::uint32_t>(archive.size());
        put32(archive, 0x04034b50);
        put16(archive, 10);  // version needed
        put16(archive, 0);   // flags
        put16(archive, 0);   // stored
        put32(archive, 0);   // time and date
        put32(archive, crc);
        put32(archive, size);
        put32(archive, size);
        put16(archive, static_cast<std::uint32_t>(e.name.size()));
        put16(archive, 0);
        archive += e.name;
        archive += e.content;

        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by
        put16(directory, 10);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, size);
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += e.name;
    }
    const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put16(archive, static_cast<std::uint32_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directoryOffset);
    put16(archive, 0);
    return archive;
}

// The package file of this run, in a folder removed at its end.
struct RunFolder {
    RunFolder() {
        std::error_code ec;
        dir = std::filesystem::temp_directory_path(ec) /
              ("fuzz-fwpackage-" + std::to_string(static_cast<long>(::getpid())));
        std::filesystem::create_directories(dir, ec);
    }
    ~RunFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static RunFolder folder;
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            if (parts.size() == 13) break;
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<Entry> entries{{"manifest.json", parts[0]}};
    for (std::size_t i = 1; i + 1 < parts.size() + 1; i += 2)
        entries.push_back({parts[i], i + 1 < parts.size() ? parts[i + 1] : std::string()});

    const std::string path = (folder.dir / "package.zip").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string archive = storedArchive(entries);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    }

    KDX::DeviceUpdateZip package(path);
    const KDX::Response response = package.process("HW-T1");
    const auto steps = package.getStepMap();
    if (response.status() != KDX::OK) {
        check(!steps || steps->empty());
        return 0;
    }
    check(steps && !steps->empty());
    std::uint64_t sizes = 0;
    char chunk[466];
    for (const auto& step : *steps) {
        const auto& entry = step.second.entry;
        check(entry != nullptr && !entry->IsDirectory());
        bool known = false;
        for (const Entry& e : entries)
            known =
                known || (e.name == entry->GetFullName() && e.content.size() == entry->GetSize());
        check(known);
        sizes += entry->GetSize();
        const auto stream = entry->GetDecompressionStream();
        check(stream != nullptr);
        std::uint64_t total = 0;
        while (stream->read(chunk, sizeof chunk) || stream->gcount() > 0) {
            total += static_cast<std::uint64_t>(stream->gcount());
            if (stream->eof()) break;
        }
        check(total == entry->GetSize());
    }
    // Images named twice under one role count twice; never less than what is mapped.
    check(package.getTotalSize() >= sizes);
    return 0;
}
