/*
 * Runs a FAT driver's create, write, seek and mkdir against images formatted by mkfs.fat and
 * filled by mtools, once for each FAT type on the image file itself and once on a copy in memory.
 * Each test changes the volume through the driver, lets go of its file handles, then has fsck.fat
 * check the result; two of them also compare mtools' listing and file contents with a map from
 * path to expected bytes. In the memory case the tools see the changes only after a save, so the
 * image path must be fetched after the last write.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

using Contents = std::map<std::string, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> readWhole(FatFS& volume, const std::string& path) {
    auto file = volume.open(path.c_str());
    EXPECT_TRUE(file) << path;
    if (!file) return {};
    // One byte more than the file claims, so a read that runs past the end gives a longer vector
    // and fails the caller's comparison. A 100-byte file gets a 101-byte buffer and must come back
    // as 100 bytes.
    std::vector<std::uint8_t> out(file->size() + 1);
    out.resize(file->read(out.data(), out.size()));
    return out;
}

// Writes in pieces that start and end inside sectors and clusters.
unsigned long long writeInChunks(FatFS::File& file, const std::vector<std::uint8_t>& bytes,
                                 std::size_t chunk) {
    // The last piece is whatever remains: 50000 bytes in pieces of 777 make 64 full pieces and one
    // of 272. The offset moves on by a full piece even after a short write, so a sum below the
    // size is what reveals one.
    unsigned long long total = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        total += file.write(bytes.data() + at, std::min(chunk, bytes.size() - at));
    return total;
}

// What mtools lists and reads of the image is `contents` (plus the directories named in
// `dirs`), and fsck.fat finds nothing to mend.
void expectImageHolds(ImageBuilder& builder, const std::string& image, const Contents& contents,
                      const std::vector<std::string>& dirs) {
    EXPECT_TRUE(builder.checked(image));
    std::vector<std::string> expected = dirs;
    for (const auto& c : contents) expected.push_back(c.first);
    // list() returns its paths sorted, so the directories and the map's keys must be merged into
    // one order. The lists are compared whole, so a stray entry fails as surely as a missing one.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, builder.list(image));
    for (const auto& c : contents) EXPECT_EQ(c.second, builder.copyOut(image, c.first)) << c.first;
}

// Looks only at the files named in `contents`; extra entries on the volume go unnoticed here and
// are left to expectImageHolds.
void expectVolumeHolds(FatFS& volume, const Contents& contents) {
    for (const auto& c : contents) EXPECT_EQ(c.second, readWhole(volume, c.first)) << c.first;
}

// The parameter pairs a FAT case with the backing: true works on the image file, false on its
// bytes in memory.
class FatFSWriteTest : public ::testing::TestWithParam<std::tuple<FatCase, bool>> {
protected:
    void SetUp() override {
        const FatCase& fat = std::get<0>(GetParam());
        mImagePath = mBuilder.format("volume.img", fat.kib, fat.options);
        mBuilder.copyIn(mImagePath, "/LOG.TXT", pattern(100, 1));
        mBuilder.copyIn(mImagePath, "/BIG.BIN", pattern(70001, 2));
        mBuilder.makeDir(mImagePath, "/DIR");
        mBuilder.copyIn(mImagePath, "/DIR/INNER.DAT", pattern(3000, 3));
        // Read after the last mtools call, because the memory volume starts from these bytes and
        // would miss anything copied in later.
        mImage = readAll(mImagePath);
        const Layout layout = layoutOf(mImage);
        // The cluster count decides the FAT type: up to 4084 is FAT12, from 4085 FAT16, from 65525
        // FAT32. If mkfs.fat gave a count outside the range, the test would exercise the wrong
        // type, so it stops here.
        ASSERT_GE(layout.clusters(), fat.minClusters);
        ASSERT_LE(layout.clusters(), fat.maxClusters);
        if (fileImage())
            mVolume = std::make_unique<FatFS>(mImagePath.c_str());
        else
            mVolume = std::make_unique<FatFS>(mImage.data(), mImage.size());
    }

    bool fileImage() const { return std::get<1>(GetParam()); }

    // The image as the tools see it: the file itself, or the memory image saved.
    std::string imageOnDisk() {
        // The volume is still open when the tools read this file, so everything written must
        // already have reached it.
        if (fileImage()) return mImagePath;
        const std::string saved = mBuilder.path("saved.img");
        mVolume->save(saved);
        return saved;
    }

    ImageBuilder mBuilder;
    std::string mImagePath;
    std::vector<std::uint8_t> mImage;
    // Declared last, so it is destroyed first: before the bytes it was given and before the
    // builder removes the folder with the image.
    std::unique_ptr<FatFS> mVolume;
};

TEST_P(FatFSWriteTest, WhatIsWrittenReadsBackThroughTheToolsAndAfterSaveAndLoad) {
    Contents expected = {{"/DIR/INNER.DAT", pattern(3000, 3)}};

    // A lower-case name without a slash lands in the root and is listed in upper case as /NEW.BIN.
    auto created = mVolume->create("new.bin");
    ASSERT_TRUE(created);
    expected["/NEW.BIN"] = pattern(50000, 20);
    EXPECT_EQ(50000u, writeInChunks(*created, expected["/NEW.BIN"], 777));
    EXPECT_EQ(50000u, created->size());
    EXPECT_EQ(0, created->close());

    // Overwritten in place, then grown across clusters from its end.
    auto log = mVolume->open("LOG.TXT");
    ASSERT_TRUE(log);
    std::vector<std::uint8_t> logBytes = pattern(100, 1);
    const std::vector<std::uint8_t> patch(10, 0xAB), tail = pattern(3000, 21);
    EXPECT_EQ(40u, log->seek(40));
    EXPECT_EQ(10u, log->write(patch.data(), patch.size()));
    std::copy(patch.begin(), patch.end(), logBytes.begin() + 40);
    // The position stops at the end, 100, so the next write appends and the file becomes 100 +
    // 3000 = 3100 bytes.
    EXPECT_EQ(100u, log->seek(5000)) << "a seek never grows a file";
    EXPECT_EQ(3000u, log->write(tail.data(), tail.size()));
    logBytes.insert(logBytes.end(), tail.begin(), tail.end());
    EXPECT_EQ(0u, log->seek(0));
    std::vector<std::uint8_t> reread(logBytes.size());
    EXPECT_EQ(logBytes.size(), log->read(reread.data(), reread.size()));
    EXPECT_EQ(logBytes, reread);
    log.reset();
    expected["/LOG.TXT"] = logBytes;

    // create empties what is there; its freed clusters serve the files after it.
    auto big = mVolume->create("/BIG.BIN");
    ASSERT_TRUE(big);
    EXPECT_EQ(0u, big->size());
    expected["/BIG.BIN"] = pattern(1000, 22);
    EXPECT_EQ(1000u, big->write(expected["/BIG.BIN"].data(), 1000));
    big.reset();

    EXPECT_TRUE(mVolume->mkdir("NEWDIR"));
    EXPECT_TRUE(mVolume->mkdir("/NEWDIR/SUB"));
    // The drive prefix "0:" is accepted and is no part of the path the tools list.
    auto inner = mVolume->create("0:/NEWDIR/SUB/IN.TXT");
    ASSERT_TRUE(inner);
    expected["/NEWDIR/SUB/IN.TXT"] = pattern(5000, 23);
    EXPECT_EQ(5000u, inner->write(expected["/NEWDIR/SUB/IN.TXT"].data(), 5000));
    inner.reset();
    // More entries than one cluster of the directory holds.
    for (unsigned i = 0; i < 40; ++i) {
        // With ".", ".." and SUB the directory gets 43 entries of 32 bytes, 1376 bytes against the
        // 512 of a one-sector cluster, so its cluster chain has to grow.
        const std::string name = "/NEWDIR/F" + std::to_string(i) + ".TXT";
        auto file = mVolume->create(name.c_str());
        ASSERT_TRUE(file) << name;
        expected[name] = pattern(10 + i, 100 + i);
        EXPECT_EQ(expected[name].size(), file->write(expected[name].data(), expected[name].size()));
    }
    expectVolumeHolds(*mVolume, expected);

    const std::string image = imageOnDisk();
    const std::vector<std::string> dirs = {"/DIR/", "/NEWDIR/", "/NEWDIR/SUB/"};
    expectImageHolds(mBuilder, image, expected, dirs);
    const std::unique_ptr<FatFS> loaded = FatFS::load(image);
    ASSERT_TRUE(loaded);
    expectVolumeHolds(*loaded, expected);
}

TEST_P(FatFSWriteTest, RefusesWhatFatRefuses) {
    EXPECT_FALSE(mVolume->mkdir("DIR")) << "taken by a directory";
    EXPECT_FALSE(mVolume->mkdir("LOG.TXT")) << "taken by a file";
    EXPECT_FALSE(mVolume->mkdir("/"));
    EXPECT_FALSE(mVolume->mkdir("NOWHERE/SUB"));
    // Eleven characters, where a FAT short name has room for eight before the dot.
    EXPECT_FALSE(mVolume->mkdir("TOOLONGNAME"));
    EXPECT_FALSE(mVolume->create("DIR")) << "a directory";
    EXPECT_FALSE(mVolume->create("NOWHERE/A.TXT"));
    EXPECT_FALSE(mVolume->create("LOG.TXT/A.TXT"));
    EXPECT_FALSE(mVolume->create("BAD*.TXT"));
    // A file made by create is for writing only.
    auto file = mVolume->create("W.TXT");
    ASSERT_TRUE(file);
    EXPECT_EQ(3u, file->write("abc", 3));
    // Back at the start there are three bytes ahead, so the read of 0 below comes from the
    // write-only mode and not from the end of the file.
    EXPECT_EQ(0u, file->seek(0));
    char byte;
    EXPECT_EQ(0u, file->read(&byte, 1));
    file.reset();
    EXPECT_TRUE(mBuilder.checked(imageOnDisk()));
}

TEST_P(FatFSWriteTest, AFullVolumeWritesWhatFitsAndStaysSound) {
    const FatCase& fat = std::get<0>(GetParam());
    auto file = mVolume->create("FILL.BIN");
    ASSERT_TRUE(file);
    // As many bytes as the whole image, 1474560 for the 1440 KiB case. The FATs, directories and
    // existing files take their share, so the write must come up short.
    const std::vector<std::uint8_t> bytes = pattern(std::size_t(fat.kib) * 1024, 30);
    const unsigned long long written = file->write(bytes.data(), bytes.size());
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, bytes.size());
    EXPECT_EQ(0u, file->write(bytes.data(), 512)) << "nothing is left";
    EXPECT_EQ(written, file->size());
    file.reset();
    // Even an empty directory needs a cluster for its "." and ".." entries.
    EXPECT_FALSE(mVolume->mkdir("MORE")) << "no cluster for it";

    const Contents expected = {
        {"/LOG.TXT", pattern(100, 1)},
        {"/BIG.BIN", pattern(70001, 2)},
        {"/DIR/INNER.DAT", pattern(3000, 3)},
        {"/FILL.BIN", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + long(written))}};
    expectImageHolds(mBuilder, imageOnDisk(), expected, {"/DIR/"});
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<FatCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "File" : "Memory");
}

// Three FAT cases with two backings give six runs of each test, named like Fat12File and
// Fat12Memory.
INSTANTIATE_TEST_SUITE_P(Images, FatFSWriteTest,
                         ::testing::Combine(::testing::ValuesIn(kFatCases), ::testing::Bool()),
                         caseName);

}  // namespace
