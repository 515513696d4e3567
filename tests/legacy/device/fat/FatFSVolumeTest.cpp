/*
 * Checks the layer beneath the files: drive numbers and the names built from them, sector access
 * and its bounds, and the results of failed opens, empty directories and seeks. Many tests use a
 * plain zeroed image, because a volume gets its drive and serves raw sectors without a file system
 * on it. Where both are tried, the member functions and the disk functions called by drive number
 * must agree.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"
#include "core/common/AssertException.h"
#include "platform/fat/Diskio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

TEST(FatFSVolumeTest, BuildsNamesOnItsOwnDrive) {
    std::vector<std::uint8_t> image(64 * 1024);
    FatFS first(image.data(), image.size());
    FatFS second(image.data(), image.size());
    FatFS volume(image.data(), image.size());
    ASSERT_EQ(2, volume.driveNumber());
    // The two earlier volumes push this one to drive 2, so the expected digit cannot simply be
    // copied from an input. A leading digit and colon are replaced and the rest is kept, hence no
    // slash in 2:LOG.TXT. A letter is not taken for a drive, and a name without a drive gets a
    // leading slash if it has none.
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {{"LOG.TXT", "2:/LOG.TXT"},
                 {"/LOG.TXT", "2:/LOG.TXT"},
                 {"0:/LOG.TXT", "2:/LOG.TXT"},
                 {"0:LOG.TXT", "2:LOG.TXT"},
                 {"", "2:/"},
                 {"A:B", "2:/A:B"}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, volume.buildFilename(c.name)) << c.name;
}

TEST(FatFSVolumeTest, TakesTheLowestFreeDrive) {
    std::vector<std::uint8_t> image(64 * 1024);
    {
        // The inner block ends this volume, which must free drive 0 for the next one.
        FatFS volume(image.data(), image.size());
        EXPECT_EQ(0, volume.driveNumber());
    }
    FatFS reused(image.data(), image.size());
    EXPECT_EQ(0, reused.driveNumber());
    FatFS next(image.data(), image.size());
    EXPECT_EQ(1, next.driveNumber());
}

TEST(FatFSVolumeTest, ReportsSectorsOfTheImage) {
    std::vector<std::uint8_t> image(1024 * 1024);
    FatFS volume(image.data(), image.size());
    std::uint32_t sectors = 0;
    std::uint16_t sectorSize = 0;
    EXPECT_TRUE(volume.ioctl(platform::fat::kGetSectorCount, &sectors));
    EXPECT_TRUE(volume.ioctl(platform::fat::kGetSectorSize, &sectorSize));
    // 1 MiB divided by 512 bytes gives 2048 sectors.
    EXPECT_EQ(2048u, sectors);
    EXPECT_EQ(512u, sectorSize);
    sectors = 0;
    EXPECT_EQ(0, disk_ioctl(volume.driveNumber(), platform::fat::kGetSectorCount, &sectors));
    EXPECT_EQ(2048u, sectors);
}

TEST(FatFSVolumeTest, RefusesSectorsOutsideAMemoryImage) {
    std::vector<std::uint8_t> image(4 * 512);
    // Fills each sector with its number plus one, so sectors 2 and 3 read as 3 and 4.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i / 512 + 1);
    FatFS volume(image.data(), image.size());
    std::vector<std::uint8_t> out(2 * 512);
    EXPECT_TRUE(volume.rawRead(out.data(), 2, 2));
    EXPECT_EQ(3, out[0]);
    EXPECT_EQ(4, out[1023]);
    EXPECT_FALSE(volume.rawRead(out.data(), 3, 2));
    EXPECT_FALSE(volume.rawRead(out.data(), 4, 1));
    // Offsets that would wrap in 32 bits.
    EXPECT_FALSE(volume.rawRead(out.data(), 0x00800000u, 1));
    // Here the sum wraps instead: 0xFFFFFFFF + 2 is 1 in 32 bits, which would look like a range
    // inside the image.
    EXPECT_FALSE(volume.rawRead(out.data(), 0xFFFFFFFFu, 2));
    EXPECT_EQ(platform::fat::kDiskError, disk_read(volume.driveNumber(), out.data(), 4, 1));
}

// Over memory the image ends the volume; over a file its length does, and no write grows it.
TEST(FatFSVolumeTest, RefusesWritesOutsideTheImage) {
    ImageBuilder builder;
    const std::string path = builder.path("four.img");
    writeAll(path, std::vector<std::uint8_t>(4 * 512));
    std::vector<std::uint8_t> image(4 * 512);
    FatFS memory(image.data(), image.size());
    FatFS file(path.c_str());
    const std::vector<std::uint8_t> in(2 * 512, 7);
    for (FatFS* volume : {&memory, &file}) {
        EXPECT_TRUE(volume->rawWrite(in.data(), 1, 2));
        // Starts in the last sector and ends beyond it. The part that would fit must not be
        // written either, which the check of sector 3 below confirms.
        EXPECT_FALSE(volume->rawWrite(in.data(), 3, 2));
        EXPECT_FALSE(volume->rawWrite(in.data(), 4, 1));
        EXPECT_FALSE(volume->rawWrite(in.data(), 0x00800000u, 1));
        EXPECT_FALSE(volume->rawWrite(in.data(), 0xFFFFFFFFu, 2));
        EXPECT_EQ(platform::fat::kDiskError, disk_write(volume->driveNumber(), in.data(), 4, 1));
        std::vector<std::uint8_t> out(4 * 512, 1);
        EXPECT_TRUE(volume->rawRead(out.data(), 0, 4));
        EXPECT_EQ(0, out[511]);
        EXPECT_EQ(7, out[512]);
        EXPECT_EQ(7, out[3 * 512 - 1]);
        EXPECT_EQ(0, out[3 * 512]) << "a refused write writes nothing";
    }
    EXPECT_EQ(4u * 512, readAll(path).size());
}

TEST(FatFSVolumeTest, ImageFileThatCannotBeOpenedThrowsTheAssertion) {
    ImageBuilder builder;
    try {
        FatFS volume(builder.path("missing.img").c_str());
        FAIL() << "no exception";
    } catch (const AssertException& e) {
        // The text is compared whole, so the path, the number and the expression in the assertion
        // are all part of the expected behaviour. load() reports the same missing file with a null
        // result instead.
        EXPECT_STREQ("Assert failed: Filesystem/Fat/Fat(124) 'mpFile'", e.what());
    }
    EXPECT_FALSE(FatFS::load(builder.path("missing.img")));
}

TEST(FatFSVolumeTest, EmptyDirectoryIteratorEndsOnTheFirstStep) {
    ImageBuilder builder;
    const std::string path = builder.format("v.img", 1440, "");
    builder.makeDir(path, "/EMPTY");
    FatFS volume(path.c_str());
    FatFS::iterator it = volume.readDir("EMPTY");
    // Even in an empty directory the iterator is not at its end before the first step, so loops
    // must step first and test afterwards. Stepping again at the end stays there.
    EXPECT_FALSE(it.isEnd());
    EXPECT_TRUE((++it).isEnd());
    EXPECT_TRUE((++it).isEnd());
}

TEST(FatFSVolumeTest, SeekToTheStartAnswersZero) {
    ImageBuilder builder;
    const std::string path = builder.format("v.img", 1440, "");
    builder.copyIn(path, "/A.BIN", pattern(5000, 1));
    const std::unique_ptr<FatFS> volume = FatFS::load(path);
    auto file = volume->open("A.BIN");
    ASSERT_TRUE(file);
    EXPECT_EQ(4999u, file->seek(4999));
    // seek() answers with the new position, so 0 means success here; the read that follows proves
    // that the position really moved back.
    EXPECT_EQ(0u, file->seek(0));
    unsigned char first = 0;
    EXPECT_EQ(1u, file->read(&first, 1));
    EXPECT_EQ(pattern(5000, 1)[0], first);
}

}  // namespace
