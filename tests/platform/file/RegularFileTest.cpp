#include "platform/file/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kdx-file-XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        mDir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    std::string write(const char* name, const std::string& bytes) {
        const std::string path = (mDir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path mDir;
};

TEST_F(RegularFileTest, ReadsUpToTheLimitFromRegularFilesOnly) {
    const std::string big(10000, 'x');
    const std::string binary("a\0b\nc", 5);
    struct Case {
        std::string path;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {write("short", "12.5 :: 1000\n"), 4096, "12.5 :: 1000\n"},
        {write("binary", binary), 4096, binary},
        {write("big", big), 4096, big.substr(0, 4096)},
        {write("exact", "abcd"), 4, "abcd"},
        {write("empty", ""), 4096, ""},
        {write("nothing", "abc"), 0, ""},
        {(mDir / "missing").string(), 4096, ""},
        {mDir.string(), 4096, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, RegularFile::readHead(c.path, c.limit)) << c.path;
    }
}

TEST_F(RegularFileTest, APipeInTheFilesPlaceIsNotRead) {
    // Without a writer a blocking open or read would never return.
    const std::string path = (mDir / "fifo").string();
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    EXPECT_EQ("", RegularFile::readHead(path, 4096));
}

}  // namespace
