/*
 * Runs makeLogZip on real folders and getEventLog on property trees in memory. An archive test
 * writes its input through the fixture's file(), makes the call, then compares the entries read
 * back from the zip and lists the target folder to see what was left there. Source and target are
 * separate folders under one scratch root, so the archive never lands among the files being
 * packed. The event log tests need no fixture, as extras go in and come out as plain values.
 */
#include "legacy/webservice/LogArchive.h"

#include "support/LogCapture.h"
#include "support/ZipEntries.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using Entries = testsupport::ZipEntries;
using testsupport::LogCapture;
using testsupport::zipEntries;

std::vector<char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

class LogArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path replaces every percent sign with a random hex digit, so runs that overlap
        // get different roots and do not see one another's archives.
        mRoot = fs::temp_directory_path() / fs::unique_path("kdx-logzip-%%%%%%%%");
        fs::create_directories(mRoot / "source");
        fs::create_directories(mRoot / "target");
    }
    void TearDown() override { fs::remove_all(mRoot); }

    // Parent folders are created on the way, so a path such as source/sub/c.log needs no
    // preparation. The stream is a temporary that is flushed and closed at the end of its
    // statement, which puts the content on disk before makeLogZip reads it.
    void file(const std::string& relative, const std::string& content) {
        const fs::path path = mRoot / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
    }

    // The archives in the target folder.
    std::vector<fs::path> archives() const {
        // Directory order is unspecified, so compare this result as a whole only when at most one
        // archive is expected.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(mRoot / "target"))
            found.push_back(entry.path());
        return found;
    }

    fs::path mRoot;
};

TEST_F(LogArchiveTest, AFolderAndItsWrittenExtrasGoIntoANewArchive) {
    file("source/a.log", "A");
    file("source/b.xml", "B");
    file("source/sub/c.log", "C");
    // Shares its name with an extra file that has no content.
    file("source/kept.json", "K");
    const Tether::ExtraFiles extras = {
        {"extra.txt", bytes("E")}, {"empty.txt", {}}, {"kept.json", {}}};
    // Must exist before the call, or the line naming the zip would not be captured.
    LogCapture log;

    const std::string archive = Tether::makeLogZip(mRoot / "target", mRoot / "source", &extras);

    ASSERT_FALSE(archive.empty());
    // Comparing the whole list shows that exactly one file was made and that the answer is its
    // full path.
    EXPECT_EQ(std::vector<fs::path>{fs::path(archive)}, archives());
    const std::string name = fs::path(archive).filename().string();
    EXPECT_EQ(0u, name.find("kelvor."));
    // The length is compared, not the text: 7 characters of prefix, 6 that vary and 4 of extension
    // make 17.
    EXPECT_EQ(std::string("kelvor.XXXXXX.zip").size(), name.size());
    // sub/c.log is missing because subfolders are not entered, and empty.txt because an extra
    // without content is skipped. For the same reason kept.json holds the folder's K.
    EXPECT_EQ((Entries{{"a.log", "A"}, {"b.xml", "B"}, {"kept.json", "K"}, {"extra.txt", "E"}}),
              zipEntries(archive));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "makeLogZip() zip is named " + archive));
    // The extra file written for the archive goes again; the folder's own file stays.
    EXPECT_FALSE(fs::exists(mRoot / "source" / "extra.txt"));
    EXPECT_FALSE(fs::exists(mRoot / "source" / "empty.txt"));
    EXPECT_TRUE(fs::exists(mRoot / "source" / "kept.json"));
}

TEST_F(LogArchiveTest, ASingleFileIsArchivedAlone) {
    file("source/one.dmp", "D");
    const std::string archive =
        Tether::makeLogZip(mRoot / "target", mRoot / "source" / "one.dmp", nullptr);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ((Entries{{"one.dmp", "D"}}), zipEntries(archive));
}

// Nothing to add: the path is answered, but no archive is left for the caller to find.
TEST_F(LogArchiveTest, AFolderWithoutFilesLeavesNoArchive) {
    // The one file lies in a subfolder and the one extra is empty, so neither source yields an
    // entry.
    file("source/sub/c.log", "C");
    const Tether::ExtraFiles extras = {{"empty.txt", {}}};
    const std::string archive = Tether::makeLogZip(mRoot / "target", mRoot / "source", &extras);
    EXPECT_FALSE(archive.empty());
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(archives().empty());
}

TEST_F(LogArchiveTest, FailuresAnswerNoPathAndLeaveNoArchive) {
    struct Case {
        const char* target;
        const char* source;
    };
    // The first case lacks the source and the second the target folder. The existing target folder
    // must stay empty in both.
    for (const Case c : {Case{"target", "missing"}, Case{"missing", "source"}}) {
        SCOPED_TRACE(std::string(c.target) + " " + c.source);
        file("source/a.log", "A");
        LogCapture log;
        EXPECT_EQ("", Tether::makeLogZip(mRoot / c.target, mRoot / c.source, nullptr));
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "makeLogZip() failed"));
        EXPECT_TRUE(archives().empty());
    }
}

TEST(EventLogTest, ANonEmptyLogIsAddedAsXmlUnderTheSerialsName) {
    const Tether::ExtraFiles given = {{"other.txt", bytes("O")},
                                      {"EventLog_123.txt", bytes("old")}};
    boost::property_tree::ptree empty;
    // An empty log changes nothing: the given extras come back as they were, old event log
    // included, and a null pointer counts as no extras.
    EXPECT_EQ(given, Tether::getEventLog("123", empty, &given));
    EXPECT_TRUE(Tether::getEventLog("123", empty, nullptr).empty());

    boost::property_tree::ptree log;
    log.put("Events.Event.Text", "booted");
    const Tether::ExtraFiles files = Tether::getEventLog("123", log, &given);
    // Still two entries, because the new XML replaces the old content under the same name.
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(bytes("O"), files.at("other.txt"));
    const std::string xml(files.at("EventLog_123.txt").begin(), files.at("EventLog_123.txt").end());
    EXPECT_EQ(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Events>\n  <Event>\n    "
        "<Text>booted</Text>\n  </Event>\n</Events>\n",
        xml);
}

}  // namespace
