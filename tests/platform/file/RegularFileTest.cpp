/*
 * Checks that file reading accepts regular files only, honours a size limit and tells apart the
 * reasons for refusing. Every test gets its own temporary directory, fills it with ordinary files,
 * pipes or a sparse file, and removes it afterwards. Tables of paths then run through the head
 * read, and through the whole read, the check and the streamed read, which must agree on the
 * outcome. A reader that opened a pipe in blocking mode would hang the test rather than fail it.
 */
#include "platform/file/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, and mDir is taken from
        // it only after the call.
        std::string pattern = (fs::temp_directory_path() / "kdx-file-XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        mDir = pattern;
    }
    void TearDown() override {
        // The error code overload keeps a failed removal from throwing. A file without permissions
        // can still be removed, as that depends on the directory.
        std::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    // The stream is a temporary, so it is flushed and closed at the end of its statement and the
    // bytes are in the file before the path is returned.
    std::string write(const char* name, const std::string& bytes) {
        const std::string path = (mDir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path mDir;
};

TEST_F(RegularFileTest, ReadsUpToTheLimitFromRegularFilesOnly) {
    const std::string big(10000, 'x');
    // The length is given because the constructor would otherwise stop at the zero byte and keep
    // just "a".
    const std::string binary("a\0b\nc", 5);
    struct Case {
        std::string path;
        std::size_t limit;
        std::string expected;
    };
    // readHead gives an empty string for a missing file and a directory as well as for an empty
    // file, so a caller cannot tell these apart. A file over the limit is cut, here from 10000 to
    // 4096 bytes, not refused.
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
    // The owner may read and write the pipe, so the empty result does not come from missing
    // permission.
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    EXPECT_EQ("", RegularFile::readHead(path, 4096));
}

TEST_F(RegularFileTest, AWholeFileIsReadOnlyWhenItIsARegularFileWithinTheLimit) {
    using Outcome = RegularFile::Outcome;
    const std::string fifo = (mDir / "fifo").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Far beyond any limit, yet it takes no space: only its size may be looked at.
    const std::string sparse = (mDir / "sparse").string();
    std::ofstream(sparse).close();
    // 5ull << 30 is 5368709120, more than 32 bits hold, so the reported size is checked for
    // truncation too.
    fs::resize_file(sparse, 5ull << 30);
    const std::string binary("K\0F\nI", 5);
    // More than one piece of a read in pieces.
    const std::string pieces(200001, 'p');
    struct Case {
        std::string path;
        std::uint64_t limit;
        Outcome outcome;
        std::string bytes;
        std::uint64_t size;
    };
    // Rows are built in order, and a later one needs the file of the first: "binary/below" treats
    // a regular file as a directory, which counts as missing. The size is reported for files that
    // are too large as well, while missing and non-regular paths give 0.
    const Case cases[] = {
        {write("binary", binary), 4096, Outcome::kRead, binary, 5},
        {write("exact", "abcd"), 4, Outcome::kRead, "abcd", 4},
        {write("pieces", pieces), 1u << 20, Outcome::kRead, pieces, pieces.size()},
        {write("over", "abcde"), 4, Outcome::kTooLarge, "", 5},
        {write("empty", ""), 0, Outcome::kRead, "", 0},
        {sparse, 16u << 20, Outcome::kTooLarge, "", 5ull << 30},
        {(mDir / "missing").string(), 4096, Outcome::kMissing, "", 0},
        {(mDir / "binary" / "below").string(), 4096, Outcome::kMissing, "", 0},
        {"", 4096, Outcome::kMissing, "", 0},
        {mDir.string(), 4096, Outcome::kNotRegular, "", 0},
        // Without a writer a blocking open would never return.
        {fifo, 4096, Outcome::kNotRegular, "", 0},
        {"/dev/zero", 4096, Outcome::kNotRegular, "", 0},
    };
    for (const auto& c : cases) {
        // Starts with stale bytes and a stale size, so a refusal that leaves either untouched
        // fails the comparison.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::uint64_t size = 7;
        EXPECT_EQ(c.outcome, RegularFile::read(c.path, c.limit, bytes, &size)) << c.path;
        EXPECT_EQ(c.bytes, std::string(bytes.begin(), bytes.end())) << c.path;
        EXPECT_EQ(c.size, size) << c.path;
        EXPECT_EQ(c.outcome, RegularFile::check(c.path, c.limit)) << c.path;
        std::string streamed;
        // Made stale again, since read() has just stored the right size.
        size = 7;
        // Returning true asks for the next piece. For a refused file nothing may reach the sink,
        // as streamed must then stay empty.
        const auto sink = [&streamed](const std::uint8_t* piece, std::size_t count) {
            streamed.append(reinterpret_cast<const char*>(piece), count);
            return true;
        };
        EXPECT_EQ(c.outcome, RegularFile::readInto(c.path, c.limit, sink, &size)) << c.path;
        EXPECT_EQ(c.bytes, streamed) << c.path;
        EXPECT_EQ(c.size, size) << c.path;
    }
    // A sink that takes no more ends the read.
    const auto refuse = [](const std::uint8_t*, std::size_t) { return false; };
    // The file holds one byte because an empty one might never call the sink.
    EXPECT_EQ(Outcome::kUnreadable, RegularFile::readInto(write("refused", "x"), 4096, refuse));
}

TEST_F(RegularFileTest, AFileThatCannotBeOpenedIsUnreadable) {
    // Root bypasses the permission bits, so the open below would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
    const std::string path = write("locked", "abc");
    fs::permissions(path, fs::perms::none);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(RegularFile::Outcome::kUnreadable, RegularFile::read(path, 4096, bytes));
}

}  // namespace
