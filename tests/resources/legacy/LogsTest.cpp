#include "resources/legacy/Logs.h"

#include "core/common/Paths.h"
#include "support/ZipEntries.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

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

ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

class LogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-logs-%%%%%%%%");
        for (const char* sub : {"data", "tmp", "logs", "outside"})
            fs::create_directories(mDir / sub);
        Vellum::setDataDirectory(mDir / "data");
        Vellum::setTmpDirectory(mDir / "tmp");
        mLogs = std::make_shared<Logs>(nullptr, std::weak_ptr<ConnectedDevices>(),
                                       std::weak_ptr<LT::Lattice>(),
                                       [this] { return mDir / "logs" / "kelvorapp.log"; });
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    void file(const std::string& relative, const std::string& content) {
        const fs::path path = mDir / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
    }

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
    for (const char* name : {"a.log", "b.kfl", "c.xml", "d.json", "e.gz", "f.dmp", "g.txt"}) {
        file(std::string("data/") + name, name);
    }
    file("data/logbook/x.bin", "bin");
    file("data/logbook/y.log", "not a bin");
    file("data/sub/h.log", "below");
    file("data/tidewell_data.json",
         "{\"mail\": \"ann.lee@example.com\",\n\"b\": \"x+y@mail.co\"}\n");
    // Left over by an earlier PUT: belongs to no archive.
    file("data/feedback/stale.log", "stale");
    file("outside/attached.bin", "attached");
    fs::create_directories(mDir / "outside" / "folder.bin");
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
    EXPECT_EQ(std::vector<fs::path>{archive}, archives());
    EXPECT_EQ(0u, archive.filename().string().find("kelvor."));
    EXPECT_EQ(".zip", archive.extension().string());
    EXPECT_FALSE(json["LogId"].string_value().empty());
    EXPECT_EQ(std::string::npos, json["LogId"].string_value().find_first_not_of("0123456789"));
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
    file("data/only.txt", "not collected");
    const Response answer = mLogs->put(ltjson::Json(ltjson::Json::object{
        {"Serial", ltjson::Json("")},
        {"Attachments", ltjson::Json(ltjson::Json::array{ltjson::Json("/no/such/file")})}}));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, answer.status());
    EXPECT_EQ("Couldn't generate zip file", answer.errorText());
    EXPECT_TRUE(archives().empty());
    EXPECT_FALSE(fs::exists(mDir / "data" / "feedback"));
}

// Two PUTs share the feedback folder: each archive still holds everything.
TEST_F(LogsTest, PutsAtTheSameTimeEachArchiveEverything) {
    for (int i = 0; i < 20; ++i)
        file("data/file" + std::to_string(i) + ".log", std::string(4096, 'x'));
    auto first = std::async(std::launch::async, [this] { return mLogs->put(ltjson::Json()); });
    auto second = std::async(std::launch::async, [this] { return mLogs->put(ltjson::Json()); });
    for (auto* answer : {&first, &second}) {
        const Response response = answer->get();
        ASSERT_EQ(OK, response.status()) << response.errorText();
        const std::string uri = parse(response.message())["FileURI"].string_value();
        EXPECT_EQ(20u, zipEntries(uri.substr(7)).size());
    }
    EXPECT_EQ(2u, archives().size());
}

}  // namespace
}  // namespace KDX
