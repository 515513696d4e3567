#pragma once

// Builds FAT images for the tests with the system's FAT tools (mkfs.fat, mtools), in a
// temporary folder removed with the fixture.

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace fatsupport {

inline std::string findTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = dir + name;
        if (boost::filesystem::exists(path)) return path;
    }
    return name;
}

inline bool run(const std::string& command) {
    const std::string quiet = "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// Bytes that differ from file to file and from block to block, so a misplaced cluster shows.
inline std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return bytes;
}

inline std::vector<std::uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? std::size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

inline void writeAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class ImageBuilder {
public:
    ImageBuilder()
        : mDir(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("kdx-fat-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(mDir);
    }
    ~ImageBuilder() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(mDir, ec);
    }

    std::string path(const std::string& name) const { return (mDir / name).string(); }

    // A new image of `kib` KiB (created sparse by mkfs.fat); `options` go to mkfs.fat.
    std::string format(const std::string& name, unsigned kib, const std::string& options) {
        const std::string image = path(name);
        EXPECT_TRUE(run(findTool("mkfs.fat") + " " + options + " -C '" + image + "' " +
                        std::to_string(kib)))
            << "mkfs.fat " << options;
        return image;
    }

    void copyIn(const std::string& image, const std::string& target,
                const std::vector<std::uint8_t>& bytes) {
        const std::string source = path("content.tmp");
        writeAll(source, bytes);
        EXPECT_TRUE(
            run(findTool("mcopy") + " -i '" + image + "' '" + source + "' '::" + target + "'"))
            << target;
    }

    // Copies `count` files F0.TXT, F1.TXT ... of `size` bytes into the image's directory at once.
    void copyManyIn(const std::string& image, const std::string& dir, unsigned count,
                    std::size_t size) {
        const boost::filesystem::path folder = mDir / "many";
        boost::filesystem::create_directories(folder);
        for (unsigned i = 0; i < count; ++i)
            writeAll((folder / ("F" + std::to_string(i) + ".TXT")).string(), pattern(size, i));
        EXPECT_TRUE(run(findTool("mcopy") + " -i '" + image + "' '" + folder.string() +
                        "'/* '::" + dir + "/'"))
            << dir;
    }

    void makeDir(const std::string& image, const std::string& target) {
        EXPECT_TRUE(run(findTool("mmd") + " -i '" + image + "' '::" + target + "'")) << target;
    }

    void remove(const std::string& image, const std::string& target) {
        EXPECT_TRUE(run(findTool("mdel") + " -i '" + image + "' '::" + target + "'")) << target;
    }

private:
    boost::filesystem::path mDir;
};

// The layout the boot sector gives, read as the tests need it to patch images.
struct Layout {
    std::uint32_t reserved, fats, fatSectors, rootEntries, total, perCluster, rootCluster;
    std::uint32_t rootDirSectors() const { return (rootEntries * 32 + 511) / 512; }
    std::uint32_t dataStart() const { return reserved + fats * fatSectors + rootDirSectors(); }
    std::uint32_t clusters() const { return (total - dataStart()) / perCluster; }
    std::uint64_t clusterOffset(std::uint32_t cluster) const {
        return (dataStart() + std::uint64_t(cluster - 2) * perCluster) * 512;
    }
};

inline std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
    return v;
}

inline void putLe(std::vector<std::uint8_t>& b, std::size_t at, unsigned n, std::uint32_t v) {
    for (unsigned i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

inline Layout layoutOf(const std::vector<std::uint8_t>& b) {
    Layout l;
    l.reserved = le(b, 14, 2);
    l.fats = b[16];
    l.rootEntries = le(b, 17, 2);
    l.total = le(b, 19, 2) ? le(b, 19, 2) : le(b, 32, 4);
    l.fatSectors = le(b, 22, 2) ? le(b, 22, 2) : le(b, 36, 4);
    l.perCluster = b[13];
    l.rootCluster = l.rootEntries ? 0 : le(b, 44, 4);
    return l;
}

}  // namespace fatsupport
