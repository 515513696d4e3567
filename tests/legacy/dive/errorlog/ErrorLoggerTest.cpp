/*
 * Checks the lines that the error logger leaves on disk and the values its calls return. Each test
 * first creates a TempWorkingDir, which moves the process to a fresh directory and resets the
 * shared log, so the relative name ErrorLog.txt means a new file each time. The tests then report
 * failures or write traces and read the file back through readText and lines. The logger belongs
 * to the whole process, so the directory object has to come before the first logger call or
 * written file.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "legacy/dive/errorlog/DebugTrace.h"
#include "legacy/dive/errorlog/ErrorLogTestSupport.h"
#include "legacy/dive/errorlog/ErrorLogger.h"
#include "legacy/dive/errorlog/TraceMark.h"

using errorlogtest::lines;
using errorlogtest::readText;
using errorlogtest::TempWorkingDir;
using Kelvor::ErrorLogger;
namespace fs = boost::filesystem;

namespace {

// The date has the fixed width of asctime: a one-digit day is padded with a space, hence [ \d]\d.
const std::regex kHeader(
    R"(------------------- Error Log \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} -------------------)");

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Static storage lets the clock lambda read the counter without a capture, also after the test
// that installs it has returned.
std::atomic<std::uint32_t> gNow{0};

}  // namespace

TEST(ErrorLogger, TheFirstFailureTruncatesTheFileAndWritesTheHeaderThenTheLine) {
    TempWorkingDir cwd;
    // Append mode is off after the reset, so the first failure must wipe this line. The second
    // failure must not wipe the first, which leaves the header and two lines.
    writeFile("ErrorLog.txt", "a line of an earlier run\n");
    EXPECT_FALSE(ErrorLogger::assert_failed("a < b", "/src/legacy/dive/acw/ACWDevice.cpp", 42));
    EXPECT_FALSE(ErrorLogger::assert_failed("c", "C:\\work\\Device\\ACWDevice.cpp", 7));
    const std::vector<std::string> got = lines(readText(cwd.dir() / "ErrorLog.txt"));
    ASSERT_EQ(3u, got.size());
    EXPECT_TRUE(std::regex_match(got[0], kHeader)) << got[0];
    // A path with forward slashes stands whole; a backslash path from its last backslash.
    EXPECT_TRUE(
        std::regex_match(got[1], std::regex(R"(\[\d+\.\d{3}\] VERIFY\(a < b\) failed: file: )"
                                            R"(/src/legacy/dive/acw/ACWDevice\.cpp, line: 42)")))
        << got[1];
    EXPECT_TRUE(std::regex_match(
        got[2], std::regex(R"(\[\d+\.\d{3}\] VERIFY\(c\) failed: file: ACWDevice\.cpp, line: 7)")))
        << got[2];
}

TEST(ErrorLogger, AFileOfTheTreeIsNamedFromTheSourceRoot) {
    TempWorkingDir cwd;
    // regex_match has to cover the whole line, so the test fails if directories of the build
    // machine stay in front of tests/.
    ErrorLogger::assert_failed("x", __FILE__, 9);
    const std::vector<std::string> got = lines(readText(cwd.dir() / "ErrorLog.txt"));
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(std::regex_match(
        got[1], std::regex(R"(\[\d+\.\d{3}\] VERIFY\(x\) failed: file: )"
                           R"(tests/legacy/dive/errorlog/ErrorLoggerTest\.cpp, line: 9)")))
        << got[1];
}

TEST(ErrorLogger, AppendModeGoesOnAfterAFreshHeader) {
    TempWorkingDir cwd;
    writeFile("ErrorLog.txt", "kept\n");
    // The call returns the mode it replaces: false after the reset, then true.
    EXPECT_FALSE(ErrorLogger::setAppendMode(true));
    EXPECT_TRUE(ErrorLogger::setAppendMode(true));
    ErrorLogger::assert_failed("x", "f.cpp", 1);
    const std::vector<std::string> got = lines(readText(cwd.dir() / "ErrorLog.txt"));
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("kept", got[0]);
    EXPECT_TRUE(std::regex_match(got[1], kHeader));
    EXPECT_NE(std::string::npos, got[2].find("VERIFY(x) failed: file: f.cpp, line: 1"));
}

TEST(ErrorLogger, DisabledItWritesNoFileAndStillAnswersFalse) {
    TempWorkingDir cwd;
    ErrorLogger::enable(false);
    EXPECT_FALSE(ErrorLogger::assert_failed("x", "f.cpp", 1));
    ErrorLogger::debug_trace("text\n");
    EXPECT_FALSE(fs::exists(cwd.dir() / "ErrorLog.txt"));
    ErrorLogger::enable(true);
    EXPECT_FALSE(ErrorLogger::assert_failed("x", "f.cpp", 1));
    EXPECT_TRUE(fs::exists(cwd.dir() / "ErrorLog.txt"));
}

TEST(ErrorLogger, ANewPathTakesTheOldLinesAndNotesTheChange) {
    TempWorkingDir cwd;
    ErrorLogger::assert_failed("first", "f.cpp", 1);
    ErrorLogger::setErrorLogPath("moved.txt");
    ErrorLogger::setErrorLogPath("moved.txt");  // the same path: nothing happens
    ErrorLogger::assert_failed("second", "f.cpp", 2);
    const std::vector<std::string> got = lines(readText(cwd.dir() / "moved.txt"));
    // Five lines: the header of moved.txt, the header and first failure carried over from
    // ErrorLog.txt, the change note, and the second failure. A note from the repeated call would
    // make six.
    ASSERT_EQ(5u, got.size());
    EXPECT_TRUE(std::regex_match(got[0], kHeader));
    EXPECT_TRUE(std::regex_match(got[1], kHeader));
    EXPECT_NE(std::string::npos, got[2].find("VERIFY(first)"));
    EXPECT_TRUE(std::regex_match(
        got[3],
        std::regex(R"(\[\d+\.\d{3}\] ErrorLogFile changed 'ErrorLog\.txt' -> 'moved\.txt')")))
        << got[3];
    EXPECT_NE(std::string::npos, got[4].find("VERIFY(second)"));
}

TEST(ErrorLogger, StampsCountMillisecondsFromStartAndTracesGoAsTheyStand) {
    TempWorkingDir cwd;
    // The clock's value at setClock becomes zero, so the counter is set first: 71005 - 70000 =
    // 1005 ms gives the stamp 1.005.
    gNow = 70000;
    ErrorLogger::setClock([] { return gNow.load(); });
    gNow = 71005;
    ErrorLogger::assert_failed("x", "f.cpp", 3);
    gNow = 72000;
    { Kelvor::DebugTrace() << "count " << 5 << "\n"; }
    // The mark lives until the test ends, yet its text is expected before the reset line, so it
    // has to be written on construction. The null mark adds nothing.
    Kelvor::TraceMark mark("mark ");
    Kelvor::TraceMark none(nullptr);
    ErrorLogger::resetTimer();
    gNow = 72250;
    ErrorLogger::debug_trace("after\n");
    const std::vector<std::string> got = lines(readText(cwd.dir() / "ErrorLog.txt"));
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ("[1.005] VERIFY(x) failed: file: f.cpp, line: 3", got[1]);
    EXPECT_EQ("[2.000] count 5", got[2]);
    // The mark adds no line end; the reset is stamped with the old timer.
    EXPECT_EQ("[2.000] mark [2.000] reset time", got[3]);
    EXPECT_EQ("[0.250] after", got[4]);
}
