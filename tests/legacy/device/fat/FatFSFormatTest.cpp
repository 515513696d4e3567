/*
 * Checks that format() makes volumes which both FatFS and the image tools accept. The sized cases
 * format memory, fill it through FatFS, save it to a file and read that back through ImageBuilder.
 * The others cover an image file formatted in place, volumes that must refuse, and a cluster size
 * passed directly to f_mkfs. A format is needed before files can be created.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"
#include "platform/fat/Fat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

// Has no cap, so it suits intact volumes; a directory chain that loops could keep it running.
std::size_t listingLength(FatFS& volume, const char* dir) {
    std::size_t count = 0;
    for (FatFS::iterator it = volume.readDir(dir); !(++it).isEnd();) ++count;
    return count;
}

struct FormatCase {
    const char* name;
    unsigned long long bytes;
    std::uint32_t minClusters, maxClusters;  // the FAT type the size must give
};

// The cluster count alone decides the FAT type, with limits at 4085 and 65525. 64 MiB is 131072
// sectors, so two sectors per cluster would give fewer than 65525 clusters once the FATs are taken
// off; the Fat32 row therefore needs one sector per cluster.
const FormatCase kFormats[] = {
    {"Fat12", 1024 * 1024, 1, 4084},
    {"Fat16", 16 * 1024 * 1024, 4085, 65524},
    {"Fat32", 64 * 1024 * 1024, 65525, 0x0FFFFFF5},
};

class FatFSFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FatFSFormatTest, NewImageTakesFilesAndDirectoriesAndPassesTheTools) {
    ImageBuilder builder;
    FatFS volume(GetParam().bytes);
    EXPECT_FALSE(volume.create("A.TXT")) << "no file system before format";
    ASSERT_TRUE(volume.format());
    EXPECT_EQ(0u, listingLength(volume, "/"));

    const std::vector<std::uint8_t> a = pattern(20000, 1), b = pattern(700, 2);
    auto file = volume.create("A.TXT");
    ASSERT_TRUE(file);
    EXPECT_EQ(a.size(), file->write(a.data(), a.size()));
    file.reset();
    ASSERT_TRUE(volume.mkdir("LOGS"));
    file = volume.create("LOGS/B.DAT");
    ASSERT_TRUE(file);
    // The handle stays open on purpose. The saved image must hold B.DAT complete without a close,
    // and the same handle is tried again after the second format.
    EXPECT_EQ(b.size(), file->write(b.data(), b.size()));

    const std::string image = builder.path("new.img");
    volume.save(image);
    const std::vector<std::uint8_t> saved = readAll(image);
    ASSERT_EQ(GetParam().bytes, saved.size());
    const Layout layout = layoutOf(saved);
    EXPECT_GE(layout.clusters(), GetParam().minClusters);
    EXPECT_LE(layout.clusters(), GetParam().maxClusters);
    EXPECT_TRUE(builder.checked(image));
    EXPECT_EQ((std::vector<std::string>{"/A.TXT", "/LOGS/", "/LOGS/B.DAT"}), builder.list(image));
    EXPECT_EQ(a, builder.copyOut(image, "/A.TXT"));
    EXPECT_EQ(b, builder.copyOut(image, "/LOGS/B.DAT"));

    // A second format empties the volume; files opened before it are gone with it.
    ASSERT_TRUE(volume.format());
    EXPECT_EQ(0u, file->write(b.data(), b.size()));
    EXPECT_EQ(0u, listingLength(volume, "/"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FatFSFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatFSFormatFileTest, FormatsAnImageFileInPlaceAndSaveOfItWritesNothing) {
    ImageBuilder builder;
    const std::string path = builder.path("file.img");
    writeAll(path, std::vector<std::uint8_t>(2 * 1024 * 1024));
    const std::string target = builder.path("target.img");
    writeAll(target, {1, 2, 3});
    {
        // The block ends the volume's life before the file is examined. Because this volume works
        // on a file, save() must neither overwrite an existing target nor create an absent one.
        FatFS volume(path.c_str());
        ASSERT_TRUE(volume.format());
        auto file = volume.create("A.TXT");
        ASSERT_TRUE(file);
        EXPECT_EQ(5000u, file->write(pattern(5000, 1).data(), 5000));
        file.reset();
        volume.save(target);
        volume.save(builder.path("absent.img"));
    }
    EXPECT_EQ(2u * 1024 * 1024, readAll(path).size()) << "the file keeps its length";
    EXPECT_TRUE(builder.checked(path));
    EXPECT_EQ(pattern(5000, 1), builder.copyOut(path, "/A.TXT"));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), readAll(target));
    EXPECT_FALSE(boost::filesystem::exists(builder.path("absent.img")));
}

TEST(FatFSFormatFileTest, RefusesAVolumeWithoutDriveOrRoom) {
    std::vector<std::unique_ptr<FatFS>> volumes;
    for (unsigned i = 0; i < FatFS::kMaxVolumes; ++i)
        volumes.push_back(std::make_unique<FatFS>(64 * 1024));
    FatFS unmounted(1024 * 1024);
    EXPECT_FALSE(unmounted.isMounted());
    EXPECT_FALSE(unmounted.format());
    EXPECT_FALSE(unmounted.mkdir("A"));
    EXPECT_FALSE(unmounted.create("A.TXT"));
    // Gives the drives back, so the refusal below comes from the size and not from a missing
    // drive.
    volumes.clear();

    FatFS tiny(32 * 1024);
    EXPECT_FALSE(tiny.format()) << "64 sectors hold no volume worth having";
}

TEST(FatFSFormatFileTest, TheCallerMayChooseTheClusterSize) {
    ImageBuilder builder;
    FatFS volume(40 * 1024 * 1024);
    const std::string drive = std::to_string(volume.driveNumber()) + ":";
    // 1000 is not a multiple of the 512-byte sector. The next call fails on its second argument,
    // 0, where the valid call passes 1.
    EXPECT_EQ(platform::fat::FR_INVALID_PARAMETER, platform::fat::f_mkfs(drive.c_str(), 1, 1000));
    EXPECT_EQ(platform::fat::FR_INVALID_PARAMETER, platform::fat::f_mkfs(drive.c_str(), 0, 0));
    // One sector per cluster makes 40 MiB a FAT32 volume, which the automatic choice would not.
    ASSERT_EQ(platform::fat::FR_OK, platform::fat::f_mkfs(drive.c_str(), 1, 512));
    volume.save(builder.path("v.img"));
    const Layout layout = layoutOf(readAll(builder.path("v.img")));
    EXPECT_EQ(1u, layout.perCluster);
    EXPECT_GE(layout.clusters(), 65525u);
    EXPECT_TRUE(builder.checked(builder.path("v.img")));
}

}  // namespace
