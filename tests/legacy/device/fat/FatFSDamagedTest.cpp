/*
 * Spoils an intact FAT16 image in one way per case and checks that the volume over it refuses,
 * ends or goes on working. DamagedImage builds the image and records its layout, a row of kDamage
 * patches the raw bytes, and then a FatFS is constructed over them. Reads and listings are judged
 * before any write, since the writes change the same image. The row's flags say which of the three
 * must still succeed.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

// A FAT16 volume of one sector per cluster: BIG.BIN spans many clusters, DIR two.
class DamagedImage {
public:
    DamagedImage() {
        const std::string path = mBuilder.format("v.img", 8192, "-F 16 -s 1");
        mBuilder.copyIn(path, "/BIG.BIN", pattern(20000, 1));
        mBuilder.makeDir(path, "/DIR");
        mBuilder.copyManyIn(path, "/DIR", 20, 10);
        bytes = readAll(path);
        layout = layoutOf(bytes);
    }

    // The offset of a root entry by its 11-byte name.
    std::size_t rootEntry(const char* name) const {
        // The FAT16 root directory follows the reserved sectors and all FAT copies: 1 reserved
        // sector and 2 FATs of 64 give 129 * 512 = 66048.
        const std::size_t root =
            std::size_t(layout.reserved + layout.fats * layout.fatSectors) * 512;
        for (std::size_t at = root; at < root + layout.rootEntries * 32; at += 32)
            if (std::memcmp(&bytes[at], name, 11) == 0) return at;
        ADD_FAILURE() << name;
        return root;
    }
    std::uint32_t startCluster(const char* name) const {
        return le(bytes, rootEntry(name) + 26, 2);
    }
    // Patches all FAT copies, so the damage does not depend on which one is read. Entries are two
    // bytes wide, which holds for FAT16 alone.
    void setFat(std::uint32_t cluster, std::uint16_t value) {
        for (std::uint32_t f = 0; f < layout.fats; ++f)
            putLe(bytes, (layout.reserved + f * layout.fatSectors) * 512 + cluster * 2, 2, value);
    }

    std::vector<std::uint8_t> bytes;
    // Taken before the damage, so it keeps the sound geometry after a case has falsified the boot
    // sector.
    Layout layout;

private:
    ImageBuilder mBuilder;
};

struct DamageCase {
    const char* name;
    std::function<void(DamagedImage&)> damage;
    bool bigReadable;  // BIG.BIN still reads whole
    bool dirListed;    // DIR still lists its 20 files
    bool writable;     // a new file takes its bytes
};

// The iterator starts before the first entry, so it is stepped before it is tested. The cap turns
// an endless listing into a large count that the checks on DIR reject, instead of a hang.
std::size_t listingLength(FatFS& volume, const char* dir) {
    std::size_t count = 0;
    for (FatFS::iterator it = volume.readDir(dir); !(++it).isEnd() && count < 100000;) ++count;
    return count;
}

const char kBig[] = "BIG     BIN";
const char kDir[] = "DIR        ";

// Rows down to the doubled size falsify the boot sector, and no file may then be read or written.
// The later rows damage one chain or entry, and a new file must still work beside it.
const DamageCase kDamage[] = {
    {"NoBootSignature", [](DamagedImage& d) { d.bytes[510] = 0; }, false, false, false},
    {"SectorSize1024", [](DamagedImage& d) { putLe(d.bytes, 11, 2, 1024); }, false, false, false},
    {"ThreeSectorsPerCluster", [](DamagedImage& d) { d.bytes[13] = 3; }, false, false, false},
    {"NoFat", [](DamagedImage& d) { d.bytes[16] = 0; }, false, false, false},
    {"NoRootEntries", [](DamagedImage& d) { putLe(d.bytes, 17, 2, 0); }, false, false, false},
    {"FatTooSmall", [](DamagedImage& d) { putLe(d.bytes, 22, 2, 2); }, false, false, false},
    {"DataBeyondTheVolume", [](DamagedImage& d) { putLe(d.bytes, 19, 2, 100); }, false, false,
     false},
    // A volume that claims to be larger than the image: what lies past its end is refused.
    {"ClaimsTwiceTheImage",
     [](DamagedImage& d) {
         putLe(d.bytes, 19, 2, 0);
         putLe(d.bytes, 32, 4, d.layout.total * 2);
         // Cuts the memory where the third cluster after BIG.BIN's first begins. The start of the
         // file is still present, yet the row expects no bytes rather than a part.
         d.bytes.resize(d.layout.clusterOffset(d.startCluster(kBig) + 3));
     },
     false, false, false},
    {"FileChainLoops",
     [](DamagedImage& d) {
         const std::uint32_t c = d.startCluster(kBig);
         // BIG.BIN went first onto an empty volume, so its clusters are taken to be consecutive:
         // the chain runs from c to c + 5 and returns to c + 2. The file needs 40 clusters, so a
         // whole read must meet the loop.
         d.setFat(c + 5, std::uint16_t(c + 2));
     },
     false, true, true},
    {"FileChainSelfLoop",
     [](DamagedImage& d) { d.setFat(d.startCluster(kBig), std::uint16_t(d.startCluster(kBig))); },
     false, true, true},
    {"FileChainLeavesTheVolume",
     [](DamagedImage& d) { d.setFat(d.startCluster(kBig) + 1, 0xFFF0); }, false, true, true},
    {"FileChainMeetsAFreeCluster", [](DamagedImage& d) { d.setFat(d.startCluster(kBig) + 1, 0); },
     false, true, true},
    {"FileChainEndsEarly", [](DamagedImage& d) { d.setFat(d.startCluster(kBig) + 1, 0xFFFF); },
     false, true, true},
    {"FileStartsOutside",
     [](DamagedImage& d) { putLe(d.bytes, d.rootEntry(kBig) + 26, 2, 0xFFEE); }, false, true, true},
    {"FileLargerThanItsChain",
     [](DamagedImage& d) { putLe(d.bytes, d.rootEntry(kBig) + 28, 4, 0xFFFFFFFF); }, false, true,
     true},
    {"DirectoryStartsOutside",
     [](DamagedImage& d) { putLe(d.bytes, d.rootEntry(kDir) + 26, 2, 0xFFEE); }, true, false, true},
    {"DirectoryChainLoops",
     [](DamagedImage& d) {
         const std::uint32_t c = d.startCluster(kDir);
         // Looked up in the first FAT instead of assumed to be c + 1, because files copied into
         // DIR can occupy the clusters behind it before DIR grows.
         std::uint32_t second = le(d.bytes, d.layout.reserved * 512 + c * 2, 2);
         d.setFat(second, std::uint16_t(c));
     },
     true, false, true},
};

class FatFSDamagedTest : public ::testing::TestWithParam<DamageCase> {};

// Runs under the sanitizers too: the image is a vector of exactly its size, so a read past it
// shows there.
TEST_P(FatFSDamagedTest, GivesNoFileNoBytesOrAnEndedListing) {
    DamagedImage image;
    GetParam().damage(image);
    // Constructed after the damage, because a case may resize the vector and so change its size or
    // address.
    FatFS volume(image.bytes.data(), image.bytes.size());

    const std::vector<std::uint8_t> big = pattern(20000, 1);
    std::vector<std::uint8_t> out(64 * 1024);
    auto file = volume.open("BIG.BIN");
    // A refused open and a read that gives nothing both count as 0; a partial read fails either
    // branch below.
    const unsigned long long got = file ? file->read(out.data(), out.size()) : 0;
    if (GetParam().bigReadable) {
        ASSERT_EQ(big.size(), got);
        EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin()));
    } else {
        EXPECT_EQ(0u, got);
    }

    const std::size_t listed = listingLength(volume, "DIR");
    if (GetParam().dirListed)
        EXPECT_EQ(20u, listed);
    else
        EXPECT_LT(listed, 100u) << "a damaged directory ends";
    listingLength(volume, "/");

    // The writing side on the same damage: never a byte outside the image, never a chain
    // walked for ever; what is written where the volume is sound reads back.
    const std::vector<std::uint8_t> fresh = pattern(5000, 7);
    auto created = volume.create("NEW.TXT");
    const unsigned long long put = created ? created->write(fresh.data(), fresh.size()) : 0;
    created.reset();
    if (GetParam().writable) {
        EXPECT_EQ(fresh.size(), put);
        auto again = volume.open("NEW.TXT");
        ASSERT_TRUE(again);
        std::vector<std::uint8_t> back(fresh.size());
        EXPECT_EQ(fresh.size(), again->read(back.data(), back.size()));
        EXPECT_EQ(fresh, back);
    } else {
        EXPECT_EQ(0u, put);
    }
    // Results are ignored from here on, since they depend on the damage; the calls have to return
    // and stay inside the image.
    if (auto big = volume.open("BIG.BIN")) {
        big->seek(big->size() / 2);
        big->write(fresh.data(), fresh.size());
        big->seek(big->size());
        big->write(fresh.data(), fresh.size());
    }
    volume.mkdir("NEWDIR");
    if (auto inner = volume.create("DIR/X.TXT")) inner->write(fresh.data(), fresh.size());
    if (auto emptied = volume.create("BIG.BIN")) emptied->write(fresh.data(), 100);
    listingLength(volume, "/");
}

INSTANTIATE_TEST_SUITE_P(Images, FatFSDamagedTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
