/*
 * Exercises the GET and PUT handlers of Logs against a scratch directory that holds its data, tmp
 * and log folders and an outside folder for attachments. GET is checked on how it joins the log
 * with its rotations. PUT is checked on which files reach the zip, on what is scrubbed or skipped,
 * and on the size bounds. A test writes files, calls the handler directly, then reads the JSON
 * answer, unpacks the archive its FileURI names and looks at what stays on disk. The tmp folder
 * and the data/feedback folder carry the evidence: a refused PUT must leave neither an archive nor
 * that folder.
 */
#include "resources/legacy/Logs.h"

#include "core/common/Paths.h"
#include "support/ZipEntries.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using Entries = testsupport::ZipEntries;
using testsupport::zipEntries;

// The error text is dropped, so a malformed answer shows up only through the fields a test
// compares afterwards.
ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

class LogsTest : public ::testing::Test {
protected:
    // Each test gets a directory of its own, because unique_path replaces every % with a random
    // hex digit. The data and tmp directories are set through calls that take no Logs object, so
    // they have to be pointed at the new directory again for each test.
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-logs-%%%%%%%%");
        for (const char* sub : {"data", "tmp", "logs", "outside"})
            fs::create_directories(mDir / sub);
        Vellum::setDataDirectory(mDir / "data");
        Vellum::setTmpDirectory(mDir / "tmp");
        // The log's path is handed over as a callback that captures this, so the fixture has to
        // outlive any use of mLogs. The weak pointers are empty: these tests run with no connected
        // devices and no lattice.
        mLogs = std::make_shared<Logs>(nullptr, std::weak_ptr<ConnectedDevices>(),
                                       std::weak_ptr<LT::Lattice>(),
                                       [this] { return mDir / "logs" / "kelvorapp.log"; });
    }
    void TearDown() override {
        // Taking the error code keeps a failed cleanup from throwing out of TearDown.
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // Missing parent folders are created and an existing file is overwritten. The temporary stream
    // closes at the end of its statement, so the content is on disk before the handler is called.
    void file(const std::string& relative, const std::string& content) {
        const fs::path path = mDir / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
    }

    // Lists whatever lies in tmp, not just zip files, so an unfinished file left there would fail
    // the checks for emptiness too. The order of a directory listing is unspecified, which matters
    // once there is more than one entry.
    std::vector<fs::path> archives() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(mDir / "tmp"))
            found.push_back(entry.path());
        return found;
    }

    fs::path mDir;
    std::shared_ptr<Logs> mLogs;
};

TEST_F(LogsTest, GetAnswersTheRotationsOldestFirstThenTheLog) {
    struct Case {
        std::vector<const char*> files;  // of kelvorapp.log, .1 and .2; null: absent
        Status status;
        const char* content;
    };
    const Case cases[] = {
        {{"now", "one", "two"}, OK, "twoonenow"},
        {{"now", nullptr, nullptr}, OK, "now"},
        // A gap ends the rotations.
        {{"now", nullptr, "two"}, OK, "now"},
        // Without the log itself there is nothing, whatever rotations lie about.
        {{nullptr, "one", "two"}, INTERNAL_SERVER_ERROR, ""},
    };
    const char* const names[] = {"kelvorapp.log", "kelvorapp.1.log", "kelvorapp.2.log"};
    for (const Case& c : cases) {
        // Clearing the folder keeps the rotations of one case out of the next; file() creates it
        // again. In the third case only kelvorapp.log and kelvorapp.2.log exist, so the walk stops
        // at the missing .1 and the answer is "now".
        fs::remove_all(mDir / "logs");
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.files[i] != nullptr) file(std::string("logs/") + names[i], c.files[i]);
        }
        const Response answer = mLogs->get();
        ASSERT_EQ(c.status, answer.status());
        if (c.status == OK) {
            EXPECT_EQ("output", parse(answer.message())["Description"].string_value());
            EXPECT_EQ(c.content, parse(answer.message())["Content"].string_value());
        } else {
            EXPECT_EQ("No log found", answer.errorText());
        }
    }
}

TEST_F(LogsTest, PutArchivesTheServiceFilesAndAttachmentsScrubbed) {
    // Each file holds its own name, so an entry with swapped content would be noticed. The type of
    // g.txt is the one not collected, and it is missing from the expected entries below.
    for (const char* name : {"a.log", "b.kfl", "c.xml", "d.json", "e.gz", "f.dmp", "g.txt"}) {
        file(std::string("data/") + name, name);
    }
    // From logbook only the .bin file is expected in the archive, and a .log in another subfolder
    // is not: the search for service files does not descend.
    file("data/logbook/x.bin", "bin");
    file("data/logbook/y.log", "not a bin");
    file("data/sub/h.log", "below");
    // Two addresses on two lines check that every one is replaced, not just the first. The
    // expected entry has also lost its line breaks.
    file("data/tidewell_data.json",
         "{\"mail\": \"ann.lee@example.com\",\n\"b\": \"x+y@mail.co\"}\n");
    // Left over by an earlier PUT: belongs to no archive.
    file("data/feedback/stale.log", "stale");
    file("outside/attached.bin", "attached");
    fs::create_directories(mDir / "outside" / "folder.bin");
    // Only the first attachment is a regular file. The missing one, the folder with a file's name
    // and the device are passed over without failing the PUT.
    const ltjson::Json body(ltjson::Json::object{
        {"Attachments", ltjson::Json(ltjson::Json::array{
                            ltjson::Json((mDir / "outside" / "attached.bin").string()),
                            ltjson::Json((mDir / "outside" / "missing.bin").string()),
                            ltjson::Json((mDir / "outside" / "folder.bin").string()),
                            ltjson::Json("/dev/null")})}});

    const Response answer = mLogs->put(body);

    ASSERT_EQ(OK, answer.status()) << answer.errorText();
    const ltjson::Json json = parse(answer.message());
    const std::string uri = json["FileURI"].string_value();
    ASSERT_EQ(0u, uri.find("file://"));
    const fs::path archive = uri.substr(7);
    // Comparing the whole listing proves both that the URI names a file that exists and that
    // nothing else was left in tmp.
    EXPECT_EQ(std::vector<fs::path>{archive}, archives());
    EXPECT_EQ(0u, archive.filename().string().find("kelvor."));
    EXPECT_EQ(".zip", archive.extension().string());
    EXPECT_FALSE(json["LogId"].string_value().empty());
    EXPECT_EQ(std::string::npos, json["LogId"].string_value().find_first_not_of("0123456789"));
    // The comparison covers names and contents at once, so a file too many fails as surely as one
    // missing. Entries are flat: logbook/x.bin and the attachment appear under their bare file
    // names.
    EXPECT_EQ((Entries{{"a.log", "a.log"},
                       {"b.kfl", "b.kfl"},
                       {"c.xml", "c.xml"},
                       {"d.json", "d.json"},
                       {"e.gz", "e.gz"},
                       {"f.dmp", "f.dmp"},
                       {"x.bin", "bin"},
                       {"attached.bin", "attached"},
                       {"tidewell_data.json", "{\"mail\": \"***\",\"b\": \"***\"}"}}),
              zipEntries(archive.string()));
    EXPECT_FALSE(fs::exists(mDir / "data" / "feedback"));
    // The original keeps its addresses.
    std::ifstream original((mDir / "data" / "tidewell_data.json").string());
    std::ostringstream text;
    text << original.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("ann.lee@example.com"));
}

TEST_F(LogsTest, PutWithNothingToCollectLeavesNoArchive) {
    // The only file has a type that is not collected and the only attachment does not exist, so
    // the archive would be empty. That is answered as an error rather than with an empty zip.
    file("data/only.txt", "not collected");
    const Response answer = mLogs->put(ltjson::Json(ltjson::Json::object{
        {"Serial", ltjson::Json("")},
        {"Attachments", ltjson::Json(ltjson::Json::array{ltjson::Json("/no/such/file")})}}));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, answer.status());
    EXPECT_EQ("Couldn't generate zip file", answer.errorText());
    EXPECT_TRUE(archives().empty());
    EXPECT_FALSE(fs::exists(mDir / "data" / "feedback"));
}

// An attachment past its bound refuses the PUT at once, unread, and leaves nothing behind; a
// pipe is skipped at once, as anything else that is no regular file.
TEST_F(LogsTest, AttachmentsPastTheirBoundRefuseThePutAndPipesAreSkipped) {
    file("data/a.log", "a");
    file("outside/kept.bin", "kept");
    const fs::path fifo = mDir / "outside" / "fifo.bin";
    // Opening a pipe for reading blocks until a writer appears, and none does here, so a handler
    // that opened it would hang the test.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const fs::path huge = mDir / "outside" / "huge.bin";
    const fs::path over = mDir / "outside" / "over.bin";
    std::ofstream(huge.string()).close();
    // Growing an empty file leaves a hole, which takes next to no disk space where the file system
    // supports sparse files. The size, 5 GiB, does not fit 32 bits: truncated, it would pass for 1
    // GiB.
    fs::resize_file(huge, 5ull << 30);
    std::ofstream(over.string()).close();
    // One byte past the bound for a single attachment, the smallest size that must be refused.
    fs::resize_file(over, Logs::kMaxAttachmentSize + 1);
    const auto tooLarge = [](const fs::path& path) {
        return "File in \"" + path.string() + "\" is too large";
    };
    struct Case {
        std::vector<std::string> attachments;
        Status status;
        std::string text;  // the error text, or the archive's entries joined by spaces
    };
    const Case cases[] = {
        {{fifo.string(), (mDir / "outside" / "kept.bin").string()}, OK, "a.log kept.bin"},
        {{"file://" + fifo.string()}, OK, "a.log"},
        {{(mDir / "outside" / "kept.bin").string(), huge.string()},
         REQUEST_TOO_LARGE,
         tooLarge(huge)},
        {{"file://" + over.string(), fifo.string()}, REQUEST_TOO_LARGE, tooLarge(over)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ltjson::Json::array attachments;
        for (const auto& path : c.attachments) attachments.emplace_back(path);
        const Response answer = mLogs->put(
            ltjson::Json(ltjson::Json::object{{"Attachments", ltjson::Json(attachments)}}));
        ASSERT_EQ(c.status, answer.status()) << answer.errorText();
        EXPECT_FALSE(fs::exists(mDir / "data" / "feedback"));
        if (c.status != OK) {
            EXPECT_EQ(c.text, answer.errorText());
            EXPECT_TRUE(archives().empty());
            continue;
        }
        const fs::path archive = parse(answer.message())["FileURI"].string_value().substr(7);
        std::string names;
        for (const auto& entry : zipEntries(archive.string()))
            names += (names.empty() ? "" : " ") + entry.first;
        // The joined names match only if zipEntries yields them in name order, a.log before
        // kept.bin.
        EXPECT_EQ(c.text, names);
        // The archive has to go before the next case, since the refused ones expect tmp to be
        // empty.
        fs::remove(archive);
    }
}

// Attachments that together pass their bound refuse the PUT before anything is copied, however
// many names they have: twenty links to one sparse file within the bound of each would write
// gigabytes of zeros. The attachment that passes the bound is named.
TEST_F(LogsTest, AttachmentsTogetherPastTheirBoundRefuseThePutBeforeAnythingIsCopied) {
    file("data/a.log", "a");
    const auto sparse = [this](const std::string& name, std::uint64_t size) {
        const fs::path path = mDir / "outside" / name;
        std::ofstream(path.string()).close();
        fs::resize_file(path, size);
        return path.string();
    };
    // One file of 255 MiB fits the total and two, 510 MiB, do not, which is why the refusal is
    // expected to name the second link.
    const std::string large = sparse("large.bin", 255ull << 20);
    std::vector<std::string> links;
    for (int i = 0; i < 20; ++i) {
        links.push_back((mDir / "outside" / ("link" + std::to_string(i) + ".bin")).string());
        fs::create_symlink(large, links.back());
    }
    // Listed twice, half.bin fills the total exactly, so the single byte of one.bin is what passes
    // it. The same file counts each time it is listed, whether by path or by URI.
    const std::string half = sparse("half.bin", Logs::kMaxAttachmentsTotalSize / 2);
    file("outside/one.bin", "1");
    const std::string one = (mDir / "outside" / "one.bin").string();
    struct Case {
        std::vector<std::string> attachments;
        std::string named;
    };
    const Case cases[] = {
        {links, links[1]},
        // Exactly the bound is within it; a byte more is not.
        {{half, "file://" + half, one}, one},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        ltjson::Json::array attachments;
        for (const auto& path : c.attachments) attachments.emplace_back(path);
        const Response answer = mLogs->put(
            ltjson::Json(ltjson::Json::object{{"Attachments", ltjson::Json(attachments)}}));
        ASSERT_EQ(REQUEST_TOO_LARGE, answer.status()) << answer.errorText();
        EXPECT_EQ("File in \"" + c.named + "\" is too large", answer.errorText());
        EXPECT_TRUE(archives().empty());
        // The full listing of data is compared, so a copy left anywhere at its top level would
        // show, not just a feedback folder.
        std::vector<fs::path> data;
        for (const auto& entry : fs::directory_iterator(mDir / "data"))
            data.push_back(entry.path().filename());
        EXPECT_EQ(std::vector<fs::path>{"a.log"}, data);
    }
}

// The sizes at the check are not what the copies read: a file of the system's reads as empty
// there and yields bytes when read. Each copy is bounded by what the ones before it left, so
// one that yields more is refused and named all the same, nothing left behind.
TEST_F(LogsTest, AnAttachmentThatReadsPastWhatTheOthersLeftOfTheBoundRefusesThePut) {
    file("data/a.log", "a");
    std::vector<std::string> halves;
    for (const char* name : {"first.bin", "second.bin"}) {
        halves.push_back((mDir / "outside" / name).string());
        std::ofstream(halves.back()).close();
        // The two halves use up the whole total, leaving nothing for the third attachment.
        fs::resize_file(halves.back(), Logs::kMaxAttachmentsTotalSize / 2);
    }
    const std::string grows = "/proc/self/status";
    // These checks guard the premise: the file must count as regular, report size 0 and still
    // yield bytes. The sizes then add up to exactly the bound and pass the first check, and the
    // first byte copied is already too much.
    ASSERT_TRUE(fs::is_regular_file(grows));
    ASSERT_EQ(0u, fs::file_size(grows));
    std::string head;
    ASSERT_TRUE(std::getline(std::ifstream(grows), head) && !head.empty());

    const Response answer = mLogs->put(ltjson::Json(ltjson::Json::object{
        {"Attachments",
         ltjson::Json(ltjson::Json::array{ltjson::Json(halves[0]), ltjson::Json(halves[1]),
                                          ltjson::Json(grows)})}}));
    ASSERT_EQ(REQUEST_TOO_LARGE, answer.status()) << answer.errorText();
    EXPECT_EQ("File in \"" + grows + "\" is too large", answer.errorText());
    EXPECT_TRUE(archives().empty());
    EXPECT_FALSE(fs::exists(mDir / "data" / "feedback"));
}

// A copy that cannot be written whole (a full disk, here a file size limit) leaves the
// attachment out of the archive, never half of it.
TEST_F(LogsTest, AnAttachmentThatCannotBeCopiedWholeIsLeftOut) {
    file("outside/small.bin", "small");
    file("outside/big.bin", std::string(2 << 20, 'b'));
    const ltjson::Json body(ltjson::Json::object{
        {"Attachments", ltjson::Json(ltjson::Json::array{
                            ltjson::Json((mDir / "outside" / "big.bin").string()),
                            ltjson::Json((mDir / "outside" / "small.bin").string())})}});
    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the handler can act on.
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    // Only the soft limit is lowered, to 1 MiB, so it can be raised again without privileges. The
    // 2 MiB file cannot be copied under it; the small one can.
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    const Response answer = mLogs->put(body);
    ::setrlimit(RLIMIT_FSIZE, &before);
    // Limit and signal handler are restored before the assertions, because a failing ASSERT
    // returns at once and would leave them in force for later tests.
    std::signal(SIGXFSZ, signal);

    ASSERT_EQ(OK, answer.status()) << answer.errorText();
    const std::string uri = parse(answer.message())["FileURI"].string_value();
    Entries entries = zipEntries(uri.substr(7));
    EXPECT_EQ(1u, entries.size());
    EXPECT_EQ(0u, entries.count("big.bin")) << entries["big.bin"].size() << " bytes of it";
    EXPECT_EQ("small", entries["small.bin"]);
}

// Two PUTs share the feedback folder: each archive still holds everything.
TEST_F(LogsTest, PutsAtTheSameTimeEachArchiveEverything) {
    for (int i = 0; i < 20; ++i)
        file("data/file" + std::to_string(i) + ".log", std::string(4096, 'x'));
    // The async policy forces a thread for each call; the default one could defer both and run
    // them one after the other in get(). If an assertion returns early, the futures' destructors
    // still wait, so the fixture stays alive for the calls.
    auto first = std::async(std::launch::async, [this] { return mLogs->put(ltjson::Json()); });
    auto second = std::async(std::launch::async, [this] { return mLogs->put(ltjson::Json()); });
    for (auto* answer : {&first, &second}) {
        const Response response = answer->get();
        ASSERT_EQ(OK, response.status()) << response.errorText();
        const std::string uri = parse(response.message())["FileURI"].string_value();
        EXPECT_EQ(20u, zipEntries(uri.substr(7)).size());
    }
    // Two files in tmp mean that the archives got different names and neither replaced the other.
    EXPECT_EQ(2u, archives().size());
}

}  // namespace
}  // namespace KDX
