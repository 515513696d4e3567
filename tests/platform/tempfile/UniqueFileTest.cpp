/*
 * Reserves files in a folder made for each test and checks what is on disk: a new, empty, regular
 * file that only its owner can open. Where no file can be created, the answer is an empty path.
 */
#include "platform/tempfile/UniqueFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace {

class UniqueFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / ("kdx-unique-" + std::to_string(getpid()));
        fs::create_directories(mDir);
    }
    void TearDown() override { fs::remove_all(mDir); }

    fs::path mDir;
};

TEST_F(UniqueFileTest, MakesANewEmptyPrivateFileOfTheTemplate) {
    std::set<std::string> names;
    // The files stay in place, so each pass must find a name not yet taken.
    for (int i = 0; i < 20; ++i) {
        const fs::path made = UniqueFile::reserve(mDir.string(), "kelvor.", ".zip");
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(mDir, made.parent_path());
        const std::string name = made.filename().string();
        // 7 + 6 + 4 = 17 characters: prefix, random part and suffix.
        ASSERT_EQ(std::string("kelvor.XXXXXX.zip").size(), name.size());
        EXPECT_EQ(0u, name.find("kelvor."));
        EXPECT_EQ(".zip", made.extension().string());
        // symlink_status does not follow links, so a link to a regular file would fail.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(made)));
        EXPECT_EQ(0u, fs::file_size(made));
        struct stat info {};
        ASSERT_EQ(0, stat(made.c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777u);
        names.insert(name);
    }
    EXPECT_EQ(20u, names.size());
}

TEST_F(UniqueFileTest, AFolderThatCannotHoldTheFileGivesNoPath) {
    EXPECT_EQ("", UniqueFile::reserve((mDir / "missing").string(), "kelvor.", ".zip"));
    EXPECT_EQ("", UniqueFile::reserve("", "kelvor.", ".zip"));
}

}  // namespace
