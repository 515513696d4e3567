// The device file system through the file accessor, against the device simulator.
#include "lattice/glue/Filesystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "SimulatorLink.h"
#include "platform/regex/Pattern.h"
#include "support/LogCapture.h"

namespace KDX::LT::test {
namespace {

using testsupport::LogCapture;

class FilesystemTest : public SimulatorLink {
protected:
    // A file straight into the simulator's folder.
    void place(const std::string& name, const std::string& text = "x") {
        const std::filesystem::path path = fsroot() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    Filesystem mFiles;
};

TEST_F(FilesystemTest, WrittenFileReadsBackEqual) {
    std::vector<std::uint8_t> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 3));
    }
    // The directories of the name are made on the way.
    EXPECT_EQ(mFiles.writeFile(mSerial, "logs/2024/a.bin", bytes, 10000), OK);
    EXPECT_TRUE(std::filesystem::is_directory(fsroot() / "logs" / "2024"));
    std::vector<std::uint8_t> read;
    EXPECT_EQ(mFiles.readFile(mSerial, "logs/2024/a.bin", read), OK);
    EXPECT_TRUE(read == bytes);
    // Bytes already held stay in front; the file is still read from its start.
    std::vector<std::uint8_t> appended{1, 2, 3};
    EXPECT_EQ(mFiles.readFile(mSerial, "logs/2024/a.bin", appended), OK);
    ASSERT_EQ(appended.size(), 3 + bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), appended.begin() + 3));

    std::string text = "kept";
    EXPECT_EQ(mFiles.writeTextFile(mSerial, "empty.txt", ""), OK);
    EXPECT_EQ(mFiles.readTextFile(mSerial, "empty.txt", text), OK);
    EXPECT_EQ(text, "");
    EXPECT_EQ(mFiles.writeTextFile(mSerial, "note.txt", "hello"), OK);
    EXPECT_EQ(mFiles.readTextFile(mSerial, "note.txt", text), OK);
    EXPECT_EQ(text, "hello");
    text = "kept";
    EXPECT_EQ(mFiles.readTextFile(mSerial, "missing.txt", text), NOT_FOUND);
    EXPECT_EQ(text, "kept");
}

TEST_F(FilesystemTest, DirectoriesAndFilesAreMadeAndDeleted) {
    place("d/f.txt");
    const struct {
        const char* what;
        Status (Filesystem::*operation)(const std::string&, const std::string&) const;
        const char* path;
        Status expected;
    } steps[] = {
        {"create", &Filesystem::createDirectory, "e", OK},
        {"create again", &Filesystem::createDirectory, "e", CONFLICT},
        {"delete non-empty", &Filesystem::deleteDirectory, "d", CONFLICT},
        {"delete file", &Filesystem::deleteFile, "d/f.txt", OK},
        {"delete file again", &Filesystem::deleteFile, "d/f.txt", NOT_FOUND},
        {"delete emptied", &Filesystem::deleteDirectory, "d", OK},
        {"delete made", &Filesystem::deleteDirectory, "e", OK},
        {"delete missing", &Filesystem::deleteDirectory, "e", NOT_FOUND},
    };
    for (const auto& step : steps) {
        EXPECT_EQ((mFiles.*step.operation)(mSerial, step.path), step.expected) << step.what;
    }
    EXPECT_FALSE(std::filesystem::exists(fsroot() / "d"));
    EXPECT_FALSE(std::filesystem::exists(fsroot() / "e"));
}

TEST_F(FilesystemTest, ListingsNameFilesRelativeToTheDirectory) {
    place("logs/g.kbm");
    place("logs/g.kbm.bak");
    place("logs/2024/f.kbm");
    place("logs/2024/deep/h.kbm");
    place("top.txt");
    place("only/sub/x");
    const struct {
        const char* path;
        const char* pattern;  // null: none
        bool recursive;
        std::vector<std::string> expected;
    } cases[] = {
        {"logs", nullptr, false, {"g.kbm", "g.kbm.bak"}},
        {"logs/", nullptr, false, {"g.kbm", "g.kbm.bak"}},
        {"logs", nullptr, true, {"g.kbm", "g.kbm.bak", "2024/f.kbm", "2024/deep/h.kbm"}},
        {"logs", R"(.*\.kbm)", true, {"g.kbm", "2024/f.kbm", "2024/deep/h.kbm"}},
        {"only", nullptr, false, {}},
        {"", nullptr, false, {"top.txt"}},
        {"", R"(.*\.kbm)", true, {"logs/g.kbm", "logs/2024/f.kbm", "logs/2024/deep/h.kbm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.recursive ? " recursive" : ""));
        std::vector<std::string> names{"old"};
        const Status status =
            c.pattern ? mFiles.getFileList(mSerial, c.path, c.pattern, names, c.recursive)
                      : mFiles.getFileList(mSerial, c.path, names, c.recursive);
        EXPECT_EQ(status, OK);
        EXPECT_EQ(names, c.expected);
    }

    // A pattern that runs away on a name does not match it, and says so.
    place(std::string(60, 'a'));
    {
        LogCapture log;
        std::vector<std::string> names{"old"};
        EXPECT_EQ(mFiles.getFileList(mSerial, "", "(a|aa)*c", names, false), OK);
        EXPECT_EQ(names, std::vector<std::string>{});
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "too complex"));
        EXPECT_EQ(mFiles.getFileList(mSerial, "", "(a|aa)*", names, false), OK);
        EXPECT_EQ(names, std::vector<std::string>{std::string(60, 'a')});
    }

    // Failures leave the caller's names alone.
    std::vector<std::string> names{"old"};
    EXPECT_EQ(mFiles.getFileList(mSerial, "nowhere", names, true), NOT_FOUND);
    EXPECT_EQ(mFiles.getFileList(mSerial, "logs", "([", names, true), BAD_REQUEST);
    EXPECT_EQ(names, std::vector<std::string>{"old"});
}

TEST_F(FilesystemTest, ListingFollowsPagesInOrderAndEndsAtThePageLimit) {
    // Long names fill a page with a few each.
    const std::string stem(60, 'n');
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back(stem + (i < 10 ? "0" : "") + std::to_string(i));
        place("many/" + expected.back());
    }
    std::vector<std::string> names;
    ASSERT_EQ(mFiles.getFileList(mSerial, "many", names, false), OK);
    EXPECT_EQ(names, expected);  // several pages, in page order

    // A directory of more pages than the device can count is refused, not listed for ever.
    const std::string big(200, 'b');
    for (std::uint32_t i = 0; i <= Filesystem::kMaxListingPages; ++i) {
        std::ofstream(fsroot() / "many" / (big + std::to_string(i)));
    }
    names = {"old"};
    EXPECT_EQ(mFiles.getFileList(mSerial, "many", names, false), BAD_GATEWAY);
    EXPECT_EQ(names, std::vector<std::string>{"old"});
}

// A device whose directories hold themselves (links to ".") lists new subdirectories for
// ever; the listing ends at its bounds with 502 and keeps the caller's names.
TEST_F(FilesystemTest, RecursiveListingsEndAtTheirBounds) {
    // A directory that names itself: one level deeper on every listing.
    std::filesystem::create_directories(fsroot() / "self");
    std::filesystem::create_directory_symlink(".", fsroot() / "self" / "again");
    // Directories that name themselves twice: twice as many on every level.
    std::filesystem::create_directories(fsroot() / "fan");
    std::filesystem::create_directory_symlink(".", fsroot() / "fan" / "a");
    std::filesystem::create_directory_symlink(".", fsroot() / "fan" / "b");
    // The same with 20 files in each.
    std::filesystem::create_directories(fsroot() / "files");
    std::filesystem::create_directory_symlink(".", fsroot() / "files" / "a");
    std::filesystem::create_directory_symlink(".", fsroot() / "files" / "b");
    for (int i = 0; i < 20; ++i) place("files/f" + std::to_string(i));

    const struct {
        const char* path;
        bool recursive;
        Status status;
        std::size_t maxListings;
        const char* bound;
    } cases[] = {
        {"self", false, OK, 1, nullptr},
        {"self", true, BAD_GATEWAY, Filesystem::kMaxListingDepth + 1, "bound of depth"},
        {"fan", true, BAD_GATEWAY, Filesystem::kMaxListingDirectories + 1, "bound of directories"},
        {"files", true, BAD_GATEWAY, Filesystem::kMaxListingNames / 20 * 2, "bound of names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.recursive ? " recursive" : ""));
        LogCapture log;
        // Every answer to a listing request leaves one line in the log.
        const auto listings = [] { return LogCapture::count(LOG_LEVEL_TRACE, "poll response"); };
        const std::size_t before = listings();
        std::vector<std::string> names{"old"};
        EXPECT_EQ(mFiles.getFileList(mSerial, c.path, names, c.recursive), c.status);
        EXPECT_LE(listings() - before, c.maxListings);
        if (c.bound) {
            EXPECT_EQ(names, std::vector<std::string>{"old"});
            EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.bound));
        }
    }
}

// A listing of fixed names, without a device; the matching work it allows may be set.
class ListedNames : public Filesystem {
public:
    ListedNames(std::vector<std::string> names, unsigned long long work = kMaxListingMatchWork)
        : mNames(std::move(names)) {
        setMatchWork(work);
    }
    using Filesystem::getFileList;
    Status getFileList(const std::string&, const std::string&, std::vector<std::string>& names,
                       bool) const override {
        names = mNames;
        return OK;
    }

private:
    std::vector<std::string> mNames;
};

TEST(FilesystemMatching, OneListingsMatchesShareAWorkBudget) {
    // The most names a listing may hold, of a watch's shape, all pass the default budget.
    std::vector<std::string> many;
    for (std::size_t i = 0; i < Filesystem::kMaxListingNames; ++i)
        many.push_back("sportmodes/mode" + std::to_string(10000 + i) + ".kbm");
    std::vector<std::string> names;
    EXPECT_EQ(ListedNames(many).getFileList("S", "d", ".*\\.kbm", names, true), OK);
    EXPECT_EQ(names.size(), Filesystem::kMaxListingNames);

    // Names on which the pattern runs away: each match is charged all it may take, so a
    // budget of ten matches runs ten and answers 502, the caller's names kept.
    LogCapture log;
    const std::string pattern = "(a|aa)*c";
    const unsigned long long bound = platform::Pattern(pattern).workBound(40);
    ASSERT_GT(bound, 0u);
    names = {"old"};
    const ListedNames runaway(std::vector<std::string>(1000, std::string(40, 'a')), 10 * bound);
    EXPECT_EQ(runaway.getFileList("S", "d", pattern, names, false), BAD_GATEWAY);
    EXPECT_EQ(names, std::vector<std::string>{"old"});
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "too complex"), 10u);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "passes the bound of matching work"));
    // Names refused before they run cost nothing.
    EXPECT_EQ(platform::Pattern(pattern).workBound(8000000), 0u);
}

}  // namespace
}  // namespace KDX::LT::test
