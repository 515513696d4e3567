/*
 * Checks listing, opening, reading and seeking against images filled by ImageBuilder, so the
 * expected contents do not come from FatFS itself. SetUp builds one image per FAT case and opens
 * it either as a file or from memory, and the parameterised tests then compare the volume with
 * mContents. A last test reads one large file both from memory and through FatFS::load.
 */
#include "legacy/device/fat/FatFS.h"

#include "legacy/device/fat/FatImageSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace fatsupport;
using Vellum::FatFS;

namespace {

struct Content {
    std::string path;
    std::vector<std::uint8_t> bytes;
};

// The names as the volume lists them: directories end in "/".
std::vector<std::string> listing(FatFS& volume, const char* dir) {
    std::vector<std::string> names;
    for (FatFS::iterator it = volume.readDir(dir); !(++it).isEnd();) {
        EXPECT_NE(it.isDir(), it.isFile());
        names.push_back(it.fileName() + (it.isDir() ? "/" : ""));
    }
    // Sorted because the order of entries in the directory is not what the tests compare.
    std::sort(names.begin(), names.end());
    return names;
}

// A short read marks the end. A file of 70001 bytes in chunks of 777 takes 90 full reads and one
// of 71; when the length is a multiple of the chunk, a further read of 0 ends the loop. The chunk
// must not be 0, or the loop would not end.
std::vector<std::uint8_t> readInChunks(FatFS::File& file, std::size_t chunk) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
        const auto got = file.read(buffer.data(), buffer.size());
        out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(got));
        if (got < buffer.size()) return out;
    }
}

class FatFSReadTest : public ::testing::TestWithParam<std::tuple<FatCase, bool>> {
protected:
    void SetUp() override {
        const FatCase& fat = std::get<0>(GetParam());
        mImagePath = mBuilder.format("volume.img", fat.kib, fat.options);
        mContents = {{"/LOG.TXT", pattern(100, 1)},
                     {"/BIG.BIN", pattern(70001, 2)},
                     {"/EMPTY.TXT", {}},
                     {"/long name.txt", pattern(600, 3)},
                     {"/DIR/INNER.DAT", pattern(3000, 4)}};
        mBuilder.makeDir(mImagePath, "/DIR");
        mBuilder.makeDir(mImagePath, "/DIR/EMPTY");
        // Copied before the other files and removed after them, so a deleted entry is left for the
        // listing to skip.
        mBuilder.copyIn(mImagePath, "/GONE.TXT", pattern(10, 5));
        for (const Content& c : mContents) mBuilder.copyIn(mImagePath, c.path, c.bytes);
        mBuilder.remove(mImagePath, "/GONE.TXT");
        // Changed after the copy, which needs the long name. Index 3 ties this line to the order
        // of the list above.
        mContents[3].path = "/LONGNA~1.TXT";  // the short name beside the long one

        mImage = readAll(mImagePath);
        const Layout layout = layoutOf(mImage);
        // A fatal failure in SetUp keeps the test body from running, so a wrong FAT type is not
        // tested under the case's name.
        ASSERT_GE(layout.clusters(), fat.minClusters);
        ASSERT_LE(layout.clusters(), fat.maxClusters);
        if (std::get<1>(GetParam()))
            mVolume = std::make_unique<FatFS>(mImagePath.c_str());
        else
            mVolume = std::make_unique<FatFS>(mImage.data(), mImage.size());
    }

    ImageBuilder mBuilder;
    std::string mImagePath;
    std::vector<Content> mContents;
    std::vector<std::uint8_t> mImage;
    // Declared last and so destroyed first, before the image bytes it was constructed over.
    std::unique_ptr<FatFS> mVolume;
};

TEST_P(FatFSReadTest, ListsRootAndSubdirectoriesWithoutLabelLongNameOrDeletedEntries) {
    const std::vector<std::string> root = {"BIG.BIN", "DIR/", "EMPTY.TXT", "LOG.TXT",
                                           "LONGNA~1.TXT"};
    EXPECT_EQ(root, listing(*mVolume, ""));
    EXPECT_EQ(root, listing(*mVolume, "/"));
    EXPECT_EQ((std::vector<std::string>{"EMPTY/", "INNER.DAT"}), listing(*mVolume, "DIR"));
    EXPECT_EQ((std::vector<std::string>{"EMPTY/", "INNER.DAT"}), listing(*mVolume, "0:/DIR/"));
    EXPECT_TRUE(listing(*mVolume, "/DIR/EMPTY").empty());
    EXPECT_TRUE(listing(*mVolume, "/NOWHERE").empty());
    EXPECT_TRUE(listing(*mVolume, "/LOG.TXT").empty());
}

TEST_P(FatFSReadTest, ReadsEveryFileByteExactAlsoAfterSeek) {
    for (const Content& c : mContents) {
        SCOPED_TRACE(c.path);
        auto file = mVolume->open(c.path.c_str());
        ASSERT_TRUE(file);
        EXPECT_EQ(c.bytes.size(), file->size());
        // 777 does not divide evenly into 512-byte sectors, so reads start and end inside sectors.
        EXPECT_EQ(c.bytes, readInChunks(*file, 777));
        char byte;
        EXPECT_EQ(0u, file->read(&byte, 1));

        // 70001 bytes give 46668, a position inside a sector. The empty file gives 1, which lies
        // past its end, so the guard skips it.
        const std::size_t middle = c.bytes.size() * 2 / 3 + 1;
        if (c.bytes.size() > middle) {
            EXPECT_EQ(middle, file->seek(middle));
            EXPECT_EQ(
                std::vector<std::uint8_t>(c.bytes.begin() + std::ptrdiff_t(middle), c.bytes.end()),
                readInChunks(*file, 4096));
        }
        EXPECT_EQ(0u, file->seek(0));
        EXPECT_EQ(c.bytes, readInChunks(*file, c.bytes.size() + 1));
        EXPECT_EQ(c.bytes.size(), file->seek(c.bytes.size() + 1000)) << "stops at the end";
        EXPECT_EQ(0, file->close());
        EXPECT_EQ(0u, file->read(&byte, 1)) << "closed";
    }
}

TEST_P(FatFSReadTest, OpensNamesWithoutRegardToCaseAndRefusesWhatIsNoFile) {
    EXPECT_TRUE(mVolume->open("dir/inner.dat"));
    EXPECT_TRUE(mVolume->open("7:/DIR/INNER.DAT")) << "the volume's own drive replaces 7";
    // Directories, the root, missing files, a file used as a directory, and names that break the
    // 8.3 form or contain a wildcard all have to give no file.
    for (const char* name : {"DIR", "/", "", "MISSING.TXT", "/DIR/MISSING/X.TXT", "/LOG.TXT/X",
                             "TOOLONGNAME.TXT", "A.B.C", "BAD*.TXT"}) {
        EXPECT_FALSE(mVolume->open(name)) << name;
    }
}

// The suffix tells the two runs of one FAT case apart, as test names must be unique.
std::string caseName(const ::testing::TestParamInfo<std::tuple<FatCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "File" : "Memory");
}

INSTANTIATE_TEST_SUITE_P(Images, FatFSReadTest,
                         ::testing::Combine(::testing::ValuesIn(kFatCases), ::testing::Bool()),
                         caseName);

TEST(FatFSWatchImageTest, ReadsTheExerciseLogOutOfAWatchSizedImageAndALoadedFile) {
    ImageBuilder builder;
    const std::string path = builder.format("watch.img", 3840, "");
    const std::vector<std::uint8_t> log = pattern(3750000, 9);
    builder.copyIn(path, "/WRXPMEM.DAT", log);
    std::vector<std::uint8_t> image = readAll(path);
    ASSERT_EQ(3932160u, image.size());

    FatFS memory(image.data(), image.size());
    auto file = memory.open("WRXPMEM.DAT");
    ASSERT_TRUE(file);
    // Exactly the file's size, so the whole log has to arrive in a single read; the loaded volume
    // below reads it in 58 chunks instead.
    std::vector<std::uint8_t> out(log.size());
    EXPECT_EQ(log.size(), file->read(out.data(), out.size()));
    EXPECT_EQ(log, out);

    const std::unique_ptr<FatFS> loaded = FatFS::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(path, loaded->path());
    auto again = loaded->open("/WRXPMEM.DAT");
    ASSERT_TRUE(again);
    EXPECT_EQ(log, readInChunks(*again, 65536));
}

}  // namespace
