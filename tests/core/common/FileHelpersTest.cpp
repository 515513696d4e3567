/*
 * Runs the file helpers of Util against real files and compares results byte for byte. The fixture
 * tests write through a helper, read the file back and then count the directory entries, so a lost
 * byte and a leftover temporary file both show. Failure tests preset the outputs with values other
 * than zero or empty, which tells an untouched output from a cleared one. The plain tests at the
 * start and end need no directory: they cover checksums, slash and URI conversion, relative paths
 * and the cutting of elements out of a stream.
 */
#include "core/common/FileHelpers.h"
#include "core/common/FileReplace.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

// Gives each test a fresh directory of its own, so the entry counts are exact and no test sees the
// files of another.
class FileHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces each % with a random hex digit, which keeps test runs going on at
        // the same time apart.
        mDir = fs::temp_directory_path() / fs::unique_path("filehelpers-%%%%-%%%%");
        fs::create_directories(mDir);
    }
    // remove_all deletes symbolic links themselves and does not follow them.
    void TearDown() override { fs::remove_all(mDir); }

    // Prepares files with a plain stream, independent of the helpers under test. The stream is a
    // temporary object, so it is flushed and closed at the end of its statement and the file is
    // complete on return.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path path = mDir / name;
        std::ofstream(path.string(), std::ios::binary) << content;
        return path;
    }

    // Counts direct entries of whatever type: a link, a FIFO or a subdirectory adds one, and so
    // does a forgotten temporary file.
    std::size_t filesInDir() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(mDir), fs::directory_iterator()));
    }

    fs::path mDir;
};

// Starts with a zero byte and holds a newline and bytes above 127, so code that stops at a
// terminator or translates text would change it.
const std::uint8_t kBytes[] = {0x00, 0x01, 0xFF, 'a', '\n', 0x80};

// Takes the length explicitly because the zero byte at the start of kBytes would otherwise end the
// string at once.
std::string asText(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// The expected values are SHA-256 digests in upper-case hex; the comparison is case-sensitive.
TEST(FileHelpers, ChecksumsOfKnownVectors) {
    const std::string abc = "abc";
    // These are 56 bytes. With the padding marker and the 8-byte length they come to 65, one more
    // than a 64-byte block, so the padding runs into a second block.
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const auto bytes = [](const std::string& s) {
        return reinterpret_cast<const std::uint8_t*>(s.data());
    };
    // A null pointer is valid input as long as the length is 0.
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
              Util::calcChecksum(nullptr, 0));
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
              Util::calcChecksum(bytes(abc), abc.size()));
    EXPECT_EQ("248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1",
              Util::calcChecksum(bytes(twoBlocks), twoBlocks.size()));
    // 1000000 is 15625 times 64, so the data ends exactly on a block boundary and the padding
    // fills a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ("CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0",
              Util::calcChecksum(bytes(million), million.size()));
}

TEST_F(FileHelpersTest, WritesAndReadsWholeFilesInEveryForm) {
    const fs::path path = mDir / "data.bin";
    // The old content has 27 bytes and the new one 6: a write that did not cut the file would
    // leave an old tail behind.
    write("data.bin", "an older and longer content");
    ASSERT_TRUE(Util::writeFileFromBuffer(path, kBytes, sizeof kBytes));
    EXPECT_EQ(1u, filesInDir());  // no temporary left behind

    std::uint8_t* raw = nullptr;
    std::size_t rawLength = 0;
    ASSERT_TRUE(Util::readFileToBuffer(path.string().c_str(), &raw, &rawLength));
    // The raw form hands the array over to the caller. Taking ownership before the comparison
    // frees it with delete[] on every way out.
    const std::unique_ptr<std::uint8_t[]> owned(raw);
    EXPECT_EQ(asText(kBytes, sizeof kBytes), asText(raw, rawLength));

    boost::scoped_array<std::uint8_t> scoped;
    std::size_t scopedLength = 0;
    ASSERT_TRUE(Util::readFileToBuffer(path.string(), scoped, scopedLength));
    EXPECT_EQ(asText(kBytes, sizeof kBytes), asText(scoped.get(), scopedLength));

    std::vector<std::uint8_t> vector;
    ASSERT_TRUE(Util::readFileToBuffer(path, vector));
    EXPECT_EQ(asText(kBytes, sizeof kBytes), asText(vector.data(), vector.size()));

    // Null with length 0 empties the file. The vector still holds six bytes from the read above,
    // so the next read must also clear it.
    ASSERT_TRUE(Util::writeFileFromBuffer(path.string().c_str(), nullptr, 0));
    ASSERT_TRUE(Util::readFileToBuffer(path, vector));
    EXPECT_TRUE(vector.empty());

    // A file that does not exist yet is created.
    const fs::path fresh = mDir / "fresh.bin";
    ASSERT_TRUE(Util::writeFileFromBuffer(fresh, kBytes, sizeof kBytes));
    ASSERT_TRUE(Util::readFileToBuffer(fresh, vector));
    EXPECT_EQ(asText(kBytes, sizeof kBytes), asText(vector.data(), vector.size()));
}

// The forms differ when the file is missing: the raw one keeps pointer and length, the scoped one
// sets its length to 0, and the vector one keeps the old elements.
TEST_F(FileHelpersTest, MissingFilesAreReportedAndOutputsKept) {
    const fs::path missing = mDir / "missing.bin";
    std::uint8_t* raw = nullptr;
    std::size_t rawLength = 7;
    EXPECT_FALSE(Util::readFileToBuffer(missing, &raw, &rawLength));
    EXPECT_EQ(nullptr, raw);
    EXPECT_EQ(7u, rawLength);

    boost::scoped_array<std::uint8_t> scoped;
    std::size_t scopedLength = 7;
    EXPECT_FALSE(Util::readFileToBuffer(missing, scoped, scopedLength));
    EXPECT_EQ(0u, scopedLength);

    std::vector<std::uint8_t> vector{1, 2, 3};
    EXPECT_FALSE(Util::readFileToBuffer(missing, vector));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), vector);
}

// A directory opens but cannot be read: every form must say so.
TEST_F(FileHelpersTest, FailedReadsAnswerFalseWithLengthZero) {
    boost::scoped_array<std::uint8_t> scoped;
    std::size_t scopedLength = 7;
    EXPECT_FALSE(Util::readFileToBuffer(mDir.string(), scoped, scopedLength));
    EXPECT_EQ(0u, scopedLength);
    EXPECT_FALSE(Util::readFileToBuffer(mDir, scoped, scopedLength));
    EXPECT_EQ(0u, scopedLength);

    std::vector<std::uint8_t> vector{1, 2, 3};
    EXPECT_FALSE(Util::readFileToBuffer(mDir, vector));
    // Here the vector is emptied, whereas a missing file leaves its elements in place.
    EXPECT_TRUE(vector.empty());

    std::uint8_t* raw = nullptr;
    std::size_t rawLength = 7;
    EXPECT_FALSE(Util::readFileToBuffer(mDir, &raw, &rawLength));
    EXPECT_EQ(nullptr, raw);
    // The raw form keeps the caller's length in this case too; only the scoped form sets it to 0.
    EXPECT_EQ(7u, rawLength);
}

// Only a regular file is replaced: nothing is written through a link, a FIFO or a device,
// and no temporary file stays behind.
TEST_F(FileHelpersTest, RefusesTargetsThatAreNoRegularFiles) {
    const fs::path real = write("real.bin", "old");
    fs::create_symlink(real, mDir / "link.bin");
    fs::create_symlink(mDir / "missing.bin", mDir / "dangling.bin");
    const fs::path fifo = mDir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The capture must exist before the writes, since it has to see the errors they log.
    const testsupport::LogCapture log;
    for (const fs::path& target : {mDir / "link.bin", mDir / "dangling.bin", fifo,
                                   fs::path("/dev/null")}) {
        // The refusal has to come before the target is opened: opening a FIFO for writing blocks
        // while nobody reads from it.
        EXPECT_FALSE(Util::writeFileFromBuffer(target, kBytes, 2)) << target;
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, target.string() + " is not a regular file"))
            << target;
    }
    EXPECT_TRUE(fs::is_symlink(mDir / "link.bin"));
    EXPECT_TRUE(fs::is_symlink(mDir / "dangling.bin"));
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(mDir / "missing.bin"));
    // symlink_status looks at the entry itself and does not open it.
    EXPECT_EQ(fs::fifo_file, fs::symlink_status(fifo).type());
    std::vector<std::uint8_t> content;
    ASSERT_TRUE(Util::readFileToBuffer(real, content));
    EXPECT_EQ("old", asText(content.data(), content.size()));
    // The four are real.bin, both links and the FIFO; /dev/null lies outside the directory.
    EXPECT_EQ(4u, filesInDir());
}

// A check that does not accept the written file keeps the old one; one that does lets the
// new one in, and it sees the new bytes beside the target.
TEST_F(FileHelpersTest, AWrittenFileIsCheckedBeforeItReplacesTheTarget) {
    const fs::path target = write("library.xml", "old");
    const auto writeNew = [](std::ostream& out) { out << "new"; };
    std::string seen;
    // Accepts only the content "accepted", and records what it read so that the test can tell
    // which bytes were on disk when the check ran.
    const auto read = [&seen, &target](const fs::path& written) {
        EXPECT_EQ(target.parent_path(), written.parent_path());
        std::ifstream in(written.string());
        seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return seen == "accepted";
    };
    // A rejected file counts as a failed write, although the writing itself succeeded.
    EXPECT_EQ(Util::FileWriteResult::kWriteFailed,
              Util::replaceFile(target, writeNew, std::ios::binary, read));
    // The check reads through a stream of its own, so the new bytes must have been flushed before
    // it was called.
    EXPECT_EQ("new", seen);
    std::vector<std::uint8_t> content;
    ASSERT_TRUE(Util::readFileToBuffer(target, content));
    EXPECT_EQ("old", asText(content.data(), content.size()));
    EXPECT_EQ(1u, filesInDir());

    const auto writeAccepted = [](std::ostream& out) { out << "accepted"; };
    EXPECT_EQ(Util::FileWriteResult::kOk,
              Util::replaceFile(target, writeAccepted, std::ios::binary, read));
    ASSERT_TRUE(Util::readFileToBuffer(target, content));
    EXPECT_EQ("accepted", asText(content.data(), content.size()));
    EXPECT_EQ(1u, filesInDir());
}

TEST_F(FileHelpersTest, FailedWritesLeaveTheTargetAlone) {
    // Missing parent directories are not created; the entry count below would show a new "no".
    EXPECT_FALSE(Util::writeFileFromBuffer(mDir / "no" / "such" / "dir.bin", kBytes, 1));
    const fs::path existing = write("keep.txt", "kept");
    fs::create_directories(mDir / "sub");
    EXPECT_FALSE(Util::writeFileFromBuffer(mDir / "sub", kBytes, 1));  // a directory
    EXPECT_EQ(2u, filesInDir());
    std::vector<std::uint8_t> content;
    ASSERT_TRUE(Util::readFileToBuffer(existing, content));
    EXPECT_EQ("kept", asText(content.data(), content.size()));
}

TEST(FileHelpers, SlashesAndUris) {
    // Two backslashes in a row become one slash, so four become two. "/./" shrinks to "/" in a
    // single pass: "/././" turns into "/./" and is not scanned again.
    struct {
        const char* in;
        const char* out;
    } const slashes[] = {
        {"a\\\\\\\\b", "a//b"},
        {"C:\\dir\\f.txt", "C:/dir/f.txt"},
        {"\\\\server\\share", "/server/share"},
        {"/././", "/./"},
        {"/a/./b", "/a/b"},
    };
    for (const auto& c : slashes) {
        std::string text = c.in;
        Util::deSlash(text);
        EXPECT_EQ(c.out, text) << c.in;
    }
    std::wstring wide = L"a\\b/./c";
    Util::deSlash(wide);
    EXPECT_EQ(L"a/b/c", wide);

    // The prefix is put in front without an extra slash, so a drive path follows two slashes and
    // an absolute path makes three. Text that already has the prefix stays as it is.
    EXPECT_EQ("file://C:/dir/f.txt", Util::toUri("C:\\dir\\f.txt"));
    EXPECT_EQ("file:///tmp/a.txt", Util::toUri("file:///tmp/a.txt"));
    EXPECT_EQ("file:///tmp/a.txt", Util::toUri("/tmp/a.txt"));
    EXPECT_STREQ("file://", Util::kFileUriPrefix);
}

TEST(FileHelpers, RelativePaths) {
    // The first argument is the base directory. Both share /a, so one ".." leaves b and c/d
    // follows; a trailing slash on the base adds no further level.
    EXPECT_EQ(fs::path("../c/d"), Util::make_relative("/a/b", "/a/c/d"));
    EXPECT_EQ(fs::path("../c/d"), Util::make_relative("/a/b/", "/a/c/d"));
    EXPECT_EQ(fs::path("c"), Util::make_relative("/a/b", "/a/b/c"));
    EXPECT_EQ(fs::path("../.."), Util::make_relative("/a/b/c", "/a"));
    EXPECT_EQ("/tmp/ä.txt", Util::pathToUtf8(fs::path("/tmp/ä.txt")));
}

TEST(FileHelpers, NodeSliceCutsElementsOut) {
    {
        // The outside stream keeps the empty pair of tags where the element stood; the inside
        // stream gets the element with its tags.
        std::istringstream in("A<Log>x</Log>B");
        std::stringstream outside, inside;
        Util::streamNodeSlice("Log", in, outside, inside, false);
        EXPECT_EQ("A<Log></Log>B", outside.str());
        EXPECT_EQ("<Log>x</Log>", inside.str());
    }
    {
        // With two elements the inside stream gets the opening tag once but both closing tags.
        std::istringstream in("<r><S>1</S><S>2</S></r>");
        std::stringstream outside, inside;
        Util::streamNodeSlice("S", in, outside, inside, false);
        EXPECT_EQ("<r><S></S><S></S></r>", outside.str());
        EXPECT_EQ("<S>1</S>2</S>", inside.str());
    }
    {
        std::istringstream in("<S>1</S><S>2</S>");
        std::stringstream outside, inside;
        Util::streamNodeSlice("S", in, outside, inside, true);
        EXPECT_EQ("<S></S>", outside.str());
        EXPECT_EQ("<S>1</S>", inside.str());
        std::string rest;
        std::getline(in, rest);
        EXPECT_EQ("<S>2</S>", rest);  // the stream stops after the first element
    }
    {
        // Neither a tag with attributes nor one right after another '<' is taken as the element,
        // so the text passes through whole. The inside stream holds the opening tag even without a
        // match.
        std::istringstream in("<Log a=\"1\">x</Log><<Log>y</Log>");
        std::stringstream outside, inside;
        Util::streamNodeSlice("Log", in, outside, inside, false);
        EXPECT_EQ("<Log a=\"1\">x</Log><<Log>y</Log>", outside.str());
        EXPECT_EQ("<Log>", inside.str());
    }
}
