/*
 * Formats a disk held in memory and checks the layout of the resulting volume. The FAT code
 * reaches the disk through the C functions at the end, which work on the shared buffer and erase
 * block size, so a test sets both before it formats. A work area must be mounted for the drive
 * before f_mkfs, and it is unmounted before it goes out of scope. The parameterised test then
 * reads the layout straight from the boot sector, and writes and reads a file through the volume.
 */
#include "platform/fat/Diskio.h"
#include "platform/fat/Fat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace platform::fat;

namespace {

// Drive 0 is this memory disk, with an erase block the test sets.
std::vector<unsigned char> gDisk;
// Counted in sectors, like the data area start it is compared with.
std::uint32_t gBlock = 1;

// Reads n bytes, at most 4, with the lowest byte first: 00 08 gives 0x0800 = 2048. Going byte by
// byte avoids any need for alignment.
std::uint32_t le(const unsigned char* p, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

struct Geometry {
    std::uint32_t dataStart, clusters;
};

// Expects the boot sector in sector 0 of the disk, so it holds only for a volume without a
// partition table, and only after a successful format.
Geometry geometry() {
    const unsigned char* b = gDisk.data();
    // A zero in the 16-bit field means that the count is in the 32-bit one. 131072 sectors, for
    // example, do not fit in 16 bits.
    const std::uint32_t total = le(b + 19, 2) ? le(b + 19, 2) : le(b + 32, 4);
    const std::uint32_t fat = le(b + 22, 2) ? le(b + 22, 2) : le(b + 36, 4);
    // Reserved sectors, then the FAT copies, then the root directory at 32 bytes an entry: 512
    // entries take 32 sectors. FAT32 has 0 entries here, as its root lies in the data area.
    const std::uint32_t dataStart = le(b + 14, 2) + b[16] * fat + le(b + 17, 2) * 32 / 512;
    return {dataStart, (total - dataStart) / b[13]};
}

// The cluster range stands for the FAT type, which follows from the cluster count alone: up to
// 4084 is FAT12, up to 65524 is FAT16, and more is FAT32.
struct AlignCase {
    std::uint32_t sectors, block;
    std::uint32_t minClusters, maxClusters;
};

class FatMkfsTest : public ::testing::TestWithParam<AlignCase> {
protected:
    void SetUp() override {
        // The non-zero fill makes any area that the format relies on but fails to write show up as
        // garbage.
        gDisk.assign(std::size_t(GetParam().sectors) * kSectorSize, 0xEE);
        gBlock = GetParam().block;
        ASSERT_EQ(FR_OK, f_mount(&mFs, "0:"));
    }
    void TearDown() override { f_mount(nullptr, "0:"); }

    FatWorkArea mFs;
};

// The data area starts on an erase block whatever the FAT type; the volume then works.
TEST_P(FatMkfsTest, AlignsTheDataAreaToTheEraseBlock) {
    ASSERT_EQ(FR_OK, f_mkfs("0:", 1, 0));
    const Geometry g = geometry();
    EXPECT_EQ(0u, g.dataStart % GetParam().block);
    EXPECT_GE(g.clusters, GetParam().minClusters);
    EXPECT_LE(g.clusters, GetParam().maxClusters);

    ASSERT_EQ(FR_OK, f_mkdir("0:/D"));
    FatFile file;
    ASSERT_EQ(FR_OK, f_open(&file, "0:/D/A.TXT", FA_WRITE | FA_CREATE_ALWAYS));
    unsigned written = 0;
    EXPECT_EQ(FR_OK, f_write(&file, "hello", 5, &written));
    EXPECT_EQ(5u, written);
    ASSERT_EQ(FR_OK, f_open(&file, "0:/D/A.TXT", FA_READ));
    // Zero-filled and longer than the text, so the five bytes read are followed by a terminator
    // for the string comparison.
    char text[8] = {};
    unsigned read = 0;
    EXPECT_EQ(FR_OK, f_read(&file, text, sizeof text, &read));
    EXPECT_STREQ("hello", text);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FatMkfsTest,
                         ::testing::Values(AlignCase{2048, 1, 1, 4084},
                                           AlignCase{2048, 64, 1, 4084},
                                           AlignCase{32768, 128, 4085, 65524},
                                           AlignCase{131072, 2048, 65525, 0x0FFFFFF5}),
                         [](const auto& info) {
                             // The block is part of the name because test names must be unique and
                             // two cases have 2048 sectors.
                             return "Sectors" + std::to_string(info.param.sectors) + "Block" +
                                    std::to_string(info.param.block);
                         });

TEST(FatMkfsRefusalTest, RefusesWhatHoldsNoVolume) {
    FatWorkArea fs;
    // One sector below the smallest disk accepted: 127 is refused and 128, further down, is
    // formatted.
    gDisk.assign(127 * kSectorSize, 0);
    gBlock = 1;
    EXPECT_EQ(FR_NOT_ENABLED, f_mkfs("0:", 1, 0)) << "no work area for the drive";
    ASSERT_EQ(FR_OK, f_mount(&fs, "0:"));
    EXPECT_EQ(FR_MKFS_ABORTED, f_mkfs("0:", 1, 0));
    gDisk.assign(128 * kSectorSize, 0);
    EXPECT_EQ(FR_OK, f_mkfs("0:", 1, 0));
    EXPECT_EQ(FR_INVALID_DRIVE, f_mkfs("12:", 1, 0));
    f_mount(nullptr, "0:");
}

}  // namespace

extern "C" {

unsigned char disk_initialize(unsigned char) { return 0; }
unsigned char disk_status(unsigned char) { return 0; }

// The sum is made in 64 bits, since sector 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass
// the check. An access past the end becomes a disk error instead of touching foreign memory.
int disk_read(unsigned char, unsigned char* buffer, std::uint32_t sector, unsigned count) {
    if ((std::uint64_t(sector) + count) * kSectorSize > gDisk.size()) return kDiskError;
    std::memcpy(buffer, gDisk.data() + std::size_t(sector) * kSectorSize, count * kSectorSize);
    return kDiskOk;
}

int disk_write(unsigned char, const unsigned char* buffer, std::uint32_t sector, unsigned count) {
    if ((std::uint64_t(sector) + count) * kSectorSize > gDisk.size()) return kDiskError;
    std::memcpy(gDisk.data() + std::size_t(sector) * kSectorSize, buffer, count * kSectorSize);
    return kDiskOk;
}

// Other commands succeed without doing anything; writes are already in the buffer when disk_write
// returns. The result must have room for a 32-bit value.
int disk_ioctl(unsigned char, unsigned char command, void* result) {
    if (command == kGetSectorCount) {
        const std::uint32_t sectors = std::uint32_t(gDisk.size() / kSectorSize);
        std::memcpy(result, &sectors, sizeof sectors);
    } else if (command == kGetBlockSize) {
        std::memcpy(result, &gBlock, sizeof gBlock);
    }
    return kDiskOk;
}

// A constant time keeps the volume's contents independent of the clock.
std::uint32_t get_fattime() { return 0; }
}
