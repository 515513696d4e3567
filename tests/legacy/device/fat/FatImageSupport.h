#pragma once

// Builds FAT images for the tests with the system's FAT tools (mkfs.fat, mtools), in a
// temporary folder removed with the fixture.

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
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

// Runs a command with its output into `out`; true when it succeeds.
inline bool runInto(const std::string& command, const std::string& out) {
    const std::string redirected = "MTOOLS_SKIP_CHECK=1 " + command + " >'" + out + "' 2>&1";
    return std::system(redirected.c_str()) == 0;
}

// mkfs.fat options that give each FAT type, and the cluster counts that make the layer take it.
struct FatCase {
    const char* name;
    const char* options;
    unsigned kib;
    std::uint32_t minClusters, maxClusters;
};

inline const FatCase kFatCases[] = {
    {"Fat12", "-F 12 -n WATCH", 1440, 1, 4084},
    {"Fat16", "-F 16 -s 1 -n WATCH", 8192, 4085, 65524},
    // Sparse, one sector per cluster: enough clusters that only FAT32 fits.
    {"Fat32", "-F 32 -s 1 -n WATCH", 40960, 65525, 0x0FFFFFF5},
};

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

    // A file of the image as mtools reads it.
    std::vector<std::uint8_t> copyOut(const std::string& image, const std::string& target) {
        const std::string out = path("out.tmp");
        boost::system::error_code ec;
        boost::filesystem::remove(out, ec);
        EXPECT_TRUE(
            run(findTool("mcopy") + " -n -i '" + image + "' '::" + target + "' '" + out + "'"))
            << target;
        return readAll(out);
    }

    // Every path of the image as mtools lists it, directories ending in "/".
    std::vector<std::string> list(const std::string& image) {
        const std::string out = path("list.tmp");
        EXPECT_TRUE(runInto(findTool("mdir") + " -b -/ -i '" + image + "' ::/", out));
        std::vector<std::string> paths;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("::", 0) == 0) paths.push_back(line.substr(2));
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // fsck.fat -n finds nothing to mend; its report is the failure message.
    ::testing::AssertionResult checked(const std::string& image) {
        const std::string out = path("fsck.tmp");
        if (runInto(findTool("fsck.fat") + " -n '" + image + "'", out))
            return ::testing::AssertionSuccess();
        std::ifstream in(out);
        const std::string report((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        return ::testing::AssertionFailure() << "fsck.fat -n: " << report;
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
