/*
 * Runs the zip writer on real files in a temporary folder and reads the archive back with Python's
 * zipfile, so that a second implementation judges the result. Helpers create the input files and
 * list the archive's entries one per line, which the tests compare with the expected names, times
 * and contents. Return codes and captured log lines cover the failures, including that a failed
 * add stays in the writer's status and colours the results of later calls.
 */
#include "legacy/model/base/Zipper.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "legacy/model/base/ModelTestSupport.h"

namespace {

namespace fs = boost::filesystem;
using modeltest::LogCapture;

// entries() prints one line per entry, so this is the number of entries as long as the contents
// hold no newline themselves.
long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class ZipperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The percent signs are replaced by random hex digits, which keeps tests running at the
        // same time out of each other's folders.
        mRoot = fs::temp_directory_path() / fs::unique_path("zipper-test-%%%%-%%%%");
        fs::create_directories(mRoot);
        // Only the path is chosen here. No file exists yet, so the first add has to create the
        // archive.
        mArchive = (mRoot / "out.zip").string();
    }
    void TearDown() override { fs::remove_all(mRoot); }

    std::string file(const std::string& relative, const std::string& content) {
        const fs::path path = mRoot / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // disk before the path is returned.
        std::ofstream(path.string(), std::ios::binary) << content;
        return path.string();
    }

    // One line per entry as Python's zipfile reads the archive: name, date and time, content;
    // "bad" when the archive does not read back intact.
    std::string entries() const {
        // "bad" is printed without a newline and so ends up in front of the first name, where the
        // comparisons of the listing's start catch it. Python's error output is merged in, so an
        // unreadable archive shows up in the failed expectation.
        const std::string command =
            "/usr/bin/python3 -c \"import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "print('bad' if z.testzip() else '', end='')\n"
            "for i in z.infolist(): print(i.filename, '%04d-%02d-%02dT%02d:%02d:%02d' % "
            "i.date_time, "
            "z.read(i).decode())\" " +
            mArchive + " 2>&1";
        std::string out;
        // If the command cannot be started the result stays empty, which fails the tests that
        // expect entries.
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[256];
            while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
            pclose(pipe);
        }
        return out;
    }

    fs::path mRoot;
    std::string mArchive;
};

TEST_F(ZipperTest, TwoAddsCreateThenAppendEntriesNamedByFileAndLocalTime) {
    const std::string a = file("data/logs/a.log", "first");
    const std::string b = file("other/b.log", "second");
    // An even second: zip times have a resolution of two seconds.
    const std::time_t modified = 1399379696;
    fs::last_write_time(a, modified);
    fs::last_write_time(b, modified);
    std::tm local{};
    // Zip entries hold local time without a zone, so the expected text is built from local time as
    // well and the test works in any time zone.
    localtime_r(&modified, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);

    LogCapture log;
    Zipper::Zipper zipper(mArchive);
    EXPECT_EQ(zipper.addFileToArchive(a), 0);
    EXPECT_EQ(zipper.addFileToArchive(b), 0);
    // The entries carry the bare file name: "data/logs/a.log" is listed as "a.log".
    EXPECT_EQ(entries(), std::string("a.log ") + when + " first\nb.log " + when + " second\n");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, ""), 0u);

    // A new writer adds to the existing archive.
    Zipper::Zipper again(mArchive);
    // a.log is already in the archive. It is added a second time and does not replace the first,
    // hence 2 + 1 = 3 entries below.
    EXPECT_EQ(again.addFileToArchive(a), 0);
    const std::string appended = entries();
    EXPECT_EQ(appended.substr(0, 6), "a.log ");
    EXPECT_EQ(lines(appended), 3);
}

TEST_F(ZipperTest, AFolderAddsItsFilesNotItsSubFolders) {
    file("logs/a.txt", "A");
    file("logs/b.txt", "B");
    file("logs/sub/c.txt", "C");
    Zipper::Zipper zipper(mArchive);
    EXPECT_TRUE(zipper.addDirectoryToArchive((mRoot / "logs").string()));
    const std::string listed = entries();
    // Each name is searched for separately, so the test does not depend on the order in which the
    // folder is read.
    EXPECT_NE(listed.find("a.txt "), std::string::npos);
    EXPECT_NE(listed.find("b.txt "), std::string::npos);
    EXPECT_EQ(listed.find("c.txt"), std::string::npos);
    EXPECT_EQ(lines(listed), 2);

    // Nothing to add is no failure and writes nothing.
    Zipper::Zipper none((mRoot / "none.zip").string());
    EXPECT_TRUE(none.addDirectoryToArchive((mRoot / "missing").string()));
    EXPECT_TRUE(none.addDirectoryToArchive(file("plain.txt", "x")));
    EXPECT_FALSE(fs::exists(mRoot / "none.zip"));
}

TEST_F(ZipperTest, AFailedAddIsKeptInTheStatus) {
    LogCapture log;
    Zipper::Zipper zipper(mArchive);
    const std::string missing = (mRoot / "missing.log").string();
    EXPECT_EQ(zipper.addFileToArchive(missing), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "error in opening " + missing + " for reading"));
    // This add itself works, but the call returns the status, which still holds the -1 of the
    // missing file.
    EXPECT_EQ(zipper.addFileToArchive(file("good.log", "ok")), -1);
    // The good file is in the archive all the same, and the missing one left no entry.
    const std::string listed = entries();
    EXPECT_EQ(listed.substr(0, 9), "good.log ");
    EXPECT_EQ(lines(listed), 1);

    // The folder stops at its first file once an add has failed.
    file("logs/a.txt", "A");
    EXPECT_FALSE(zipper.addDirectoryToArchive((mRoot / "logs").string()));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "KelvorDeviceServiceImplementation::addDirectoryToArchive: can not add "
                        "log file "));
    // A success does not clear an earlier failure, whereas a new failure code replaces the old
    // one, as the next line shows.
    EXPECT_EQ(zipper.setStatus(0), -1);
    EXPECT_EQ(zipper.setStatus(-102), -102);
}

TEST_F(ZipperTest, AnArchiveThatIsNoZipIsReported) {
    // The same path as mArchive, so the writer meets a non-empty file that it cannot open as a
    // zip.
    file("out.zip", "not a zip");
    LogCapture log;
    Zipper::Zipper zipper(mArchive);
    EXPECT_EQ(zipper.addFileToArchive(file("a.log", "A")), -102);
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "Error opening/creating zip file: " + mArchive + ". mode=2"));
}

// An empty file is the archive's reserved name: the first add creates the archive in it.
TEST_F(ZipperTest, AnEmptyFileAtThePathBecomesTheArchive) {
    file("out.zip", "");
    LogCapture log;
    Zipper::Zipper zipper(mArchive);
    EXPECT_EQ(zipper.addFileToArchive(file("a.log", "A")), 0);
    // Has to append: creating the archive anew would lose a.log and leave one entry instead of
    // two.
    EXPECT_EQ(zipper.addFileToArchive(file("b.log", "B")), 0);
    const std::string listed = entries();
    EXPECT_EQ(lines(listed), 2) << listed;
    EXPECT_EQ(listed.substr(0, 6), "a.log ");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, ""), 0u);
}

}  // namespace
