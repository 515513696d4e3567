// The exercise log of a watch (3,750,000 bytes in a 3,932,160-byte FAT image, as the watches
// keep it) read out of the memory image through the FAT volume, against a plain copy of the
// same number of bytes out of the image buffer. The ratio is the volume's own cost: path
// lookup, chain walking and the sector checks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "legacy/device/fat/FatFS.h"

namespace {

constexpr std::size_t kLogSize = 3750000;
constexpr unsigned kImageKiB = 3840;

std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
        if (std::filesystem::exists(dir + name)) return dir + name;
    return name;
}

// Made once with the system's FAT tools in a temporary folder.
const std::vector<unsigned char>& watchImage() {
    static const std::vector<unsigned char> image = [] {
        const auto dir = std::filesystem::temp_directory_path() / "kdx-bench-fat";
        std::filesystem::create_directories(dir);
        const std::string img = (dir / "watch.img").string();
        const std::string log = (dir / "log.dat").string();
        std::vector<char> content(kLogSize);
        std::uint32_t x = 12345;
        for (char& c : content) c = char((x = x * 1103515245u + 12345u) >> 16);
        std::ofstream(log, std::ios::binary).write(content.data(), std::streamsize(content.size()));
        std::filesystem::remove(img);
        const std::string make = tool("mkfs.fat") + " -C '" + img + "' " +
                                 std::to_string(kImageKiB) + " >/dev/null && MTOOLS_SKIP_CHECK=1 " +
                                 tool("mcopy") + " -i '" + img + "' '" + log + "' ::/WRXPMEM.DAT";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot make the image");
        std::ifstream in(img, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::filesystem::remove_all(dir);
        return bytes;
    }();
    return image;
}

void BM_FatVolumeRead(benchmark::State& state) {
    std::vector<unsigned char> image = watchImage();
    std::vector<unsigned char> out(kLogSize);
    const auto chunk = static_cast<unsigned long long>(state.range(0));
    for (auto _ : state) {
        Vellum::FatFS volume(image.data(), image.size());
        auto file = volume.open("WRXPMEM.DAT");
        unsigned long long total = 0;
        while (total < kLogSize) {
            const auto got = file->read(out.data() + total, std::min(chunk, kLogSize - total));
            if (got == 0) break;
            total += got;
        }
        if (total != kLogSize) state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kLogSize));
}
// The whole file in one call, and in pieces of 4 KiB and of 466 bytes.
BENCHMARK(BM_FatVolumeRead)->Arg(kLogSize)->Arg(4096)->Arg(466);

void BM_PlainCopy(benchmark::State& state) {
    const std::vector<unsigned char>& image = watchImage();
    std::vector<unsigned char> out(kLogSize);
    // The file lies near the image's start; where exactly does not change a copy's speed.
    const unsigned char* from = image.data() + (image.size() - kLogSize);
    for (auto _ : state) {
        std::memcpy(out.data(), from, kLogSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kLogSize));
}
BENCHMARK(BM_PlainCopy);

}  // namespace

BENCHMARK_MAIN();
