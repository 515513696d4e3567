// Mounts the input as a memory image, lists every directory and reads every file, so that the
// boot sector, the FAT chains and the directory entries all see the bytes; then creates,
// writes, grows, empties and makes a directory in it, so the writing side sees them too.
#include "legacy/device/fat/FatFS.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A directory that names an ancestor makes the tree endless; these bound the walk.
constexpr int kMaxDepth = 6;
constexpr int kMaxEntries = 2000;
constexpr unsigned long long kMaxBytesPerFile = 256 * 1024;

void walk(Vellum::FatFS& volume, const std::string& dir, int depth, int& entries, int& writes) {
    std::vector<std::string> subdirs;
    for (auto it = volume.readDir(dir.c_str()); !(++it).isEnd() && entries < kMaxEntries;
         ++entries) {
        const std::string path = dir + "/" + it.fileName();
        if (it.isDir()) {
            subdirs.push_back(path);
            continue;
        }
        auto file = volume.open(path.c_str());
        if (!file) continue;
        static unsigned char buffer[4096];
        unsigned long long total = 0;
        while (total < kMaxBytesPerFile) {
            const auto got = file->read(buffer, sizeof buffer);
            if (got == 0) break;
            total += got;
        }
        file->seek(file->size() / 3);
        file->read(buffer, 700);
        if (writes > 0) {
            --writes;
            file->seek(file->size() / 2);
            file->write(buffer, 1500);
        }
    }
    if (depth >= kMaxDepth) return;
    for (const std::string& sub : subdirs) walk(volume, sub, depth + 1, entries, writes);
}

void writeInto(Vellum::FatFS& volume) {
    static unsigned char bytes[5000];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    if (auto file = volume.create("NEW.TXT")) {
        file->write(bytes, 700);
        file->write(bytes, sizeof bytes);
    }
    volume.mkdir("NEWDIR");
    if (auto file = volume.create("NEWDIR/IN.TXT")) file->write(bytes, sizeof bytes);
    // Emptied again: its chain is freed.
    if (auto file = volume.create("NEW.TXT")) file->write(bytes, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> image(data, data + size);
    Vellum::FatFS volume(image.data(), image.size());
    int entries = 0;
    int writes = 4;
    walk(volume, "", 0, entries, writes);
    writeInto(volume);
    entries = 0;
    walk(volume, "", 0, entries, writes);
    return 0;
}
