/*
 * Log lines are written under a fixed wall clock and time zone, then the resulting files or
 * captured standard output are compared byte for byte. The fixture resets the logger's global
 * state around each test and supplies clocks that a test moves by hand, so day changes and reopen
 * delays need no waiting. The cases cover line format, level filtering, address masking, rotation
 * by size, hooks, failed opens and writes, and concurrent callers. Rotated files carry a number
 * before the extension, with 1 the newest.
 */
#include "core/common/DebugLog.h"

#include "DebugLogTestSupport.h"
#include "support/FileSizeLimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

using namespace testsupport;
using testing::HasSubstr;
using testing::Not;

namespace {

// 2022-10-24 19:11:07 UTC.
std::time_t sampleTime() {
    std::tm t{};
    // tm counts years from 1900 and months from 0, so 122 and 9 mean October 2022. timegm reads
    // the fields as UTC whatever zone a test has set.
    t.tm_year = 122;
    t.tm_mon = 9;
    t.tm_mday = 24;
    t.tm_hour = 19;
    t.tm_min = 11;
    t.tm_sec = 7;
    return timegm(&t);
}

// Gives each test a fresh folder, a reset logger and controllable clocks. The logger's state is
// global, so it must be reset before and after each test or settings would leak into the next one.
class DebugLogTest : public testing::Test {
protected:
    void SetUp() override {
        Vellum::detail::resetDebugLog();
        setTimeZone("UTC-3");
        setWallClock(sampleTime());
    }
    // The installed clocks point back at this fixture, so the logger must not call them once the
    // fixture is destroyed.
    void TearDown() override { Vellum::detail::resetDebugLog(); }

    void setWallClock(std::time_t now) {
        mNow = now;
        applyClocks();
    }
    void applyClocks() {
        Vellum::detail::DebugLogClocks clocks;
        // The lambdas read the members on each call, so changing mSteady later takes effect
        // without installing the clocks again.
        clocks.wallClock = [this] { return mNow; };
        clocks.steadyClock = [this] { return mSteady; };
        clocks.reopenInterval = std::chrono::milliseconds(1000);
        Vellum::detail::setDebugLogClocks(clocks);
    }

    // The default threshold of 1 MiB is far above what the tests relying on it write, so rotation
    // happens only where a test asks for a small one.
    std::string logToFile(size_t threshold = 1 << 20, size_t age = 3) {
        const std::string path = mDir.file("kelvorapp.log");
        Vellum::setDebugOutput(path, threshold, age);
        return path;
    }

    TempDir mDir;
    std::time_t mNow = 0;
    std::chrono::steady_clock::time_point mSteady{std::chrono::seconds(100)};
};

// 19:11:07 UTC shown three hours ahead. The last group is the zone offset, written without a sign.
const char kStamp[] = "[2022-Oct-24 22:11:07 03:00:00] ";

TEST_F(DebugLogTest, LineFormatStampOffsetAndTag) {
    struct Case {
        const char* zone;
        const char* stamp;
    } cases[] = {
        {"UTC-3", "[2022-Oct-24 22:11:07 03:00:00] "},
        {"UTC+5", "[2022-Oct-24 14:11:07 05:00:00] "},  // west of UTC: still no sign
        {"UTC-5:30", "[2022-Oct-25 00:41:07 05:30:00] "},
        {"UTC0", "[2022-Oct-24 19:11:07 00:00:00] "},
    };
    for (const Case& c : cases) {
        setTimeZone(c.zone);
        const std::string path = logToFile();
        // Makes the next line start with the empty separator line again, so that each zone expects
        // the same layout.
        Vellum::resetDebugOutput();
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Device %s", "connected");
        EXPECT_EQ(std::string("\n") + c.stamp + "[INFO] Device connected\n", readFile(path))
            << c.zone;
        // Each round uses the same path and compares the whole file, so the line of the previous
        // zone must be gone.
        boost::filesystem::remove(path);
    }
}

TEST_F(DebugLogTest, LevelTagsAndThreshold) {
    const std::string path = logToFile();
    Vellum::setDebugLevel(LOG_LEVEL_SUCCESS);
    EXPECT_EQ(LOG_LEVEL_SUCCESS, Vellum::getDebugLevel());
    for (int level = 0; level <= 6; ++level) {
        ____debugOut(static_cast<LogLevel>(level), __FILE__, __LINE__, "level %d", level);
    }
    const std::string s = kStamp;
    // The threshold is inclusive: level 3 passes and 0 to 2 are dropped. Levels 5 and 6 have no
    // tag, so the message follows the stamp directly.
    EXPECT_EQ("\n" + s + "[SUCCESS] level 3\n" + s + "[ERROR] level 4\n" + s + "level 5\n" + s +
                  "level 6\n",
              readFile(path));
}

TEST_F(DebugLogTest, ThresholdFiveSilencesAllLevelsAndDroppedLinesKeepSeparatorState) {
    const std::string path = logToFile();
    // One above ERROR (4), so every tagged level is dropped, while a raw level 5 still passes.
    Vellum::setDebugLevel(5);
    for (int level = 0; level <= 4; ++level) {
        ____debugOut(static_cast<LogLevel>(level), __FILE__, __LINE__, "dropped");
    }
    // readFile also returns an empty string for a file that does not exist, so this holds whether
    // or not the log has been created yet.
    EXPECT_EQ("", readFile(path));
    // The dropped lines did not consume the pending empty line.
    ____debugOut(static_cast<LogLevel>(5), __FILE__, __LINE__, "kept");
    EXPECT_EQ(std::string("\n") + kStamp + "kept\n", readFile(path));
}

TEST_F(DebugLogTest, EmptyLineOnFileAfterStartResetAndNewLocalDay) {
    const std::string path = logToFile();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "one");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "two");
    Vellum::resetDebugOutput();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "three");
    // 22:11:07 plus six hours is 04:11:07 on the 25th. The first line of a new local day gets an
    // empty line before it, the second does not.
    setWallClock(sampleTime() + 6 * 3600);  // past local midnight
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "four");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "five");
    const std::string s = kStamp;
    const std::string next = "[2022-Oct-25 04:11:07 03:00:00] [INFO] ";
    EXPECT_EQ("\n" + s + "[INFO] one\n" + s + "[INFO] two\n\n" + s + "[INFO] three\n\n" + next +
                  "four\n" + next + "five\n",
              readFile(path));
}

TEST_F(DebugLogTest, StandardOutputGetsAnEmptyLineBeforeEveryLine) {
    testing::internal::CaptureStdout();
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "a");
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "b");
    const std::string s = kStamp;
    EXPECT_EQ("\n" + s + "[TRACE] a\n\n" + s + "[ERROR] b\n",
              testing::internal::GetCapturedStdout());
}

TEST_F(DebugLogTest, LongMessagesAreCutAndMarked) {
    const std::string path = logToFile();
    // 8188 characters is the longest message kept whole. One more and the text is cut back to 8188
    // with "..." added, as the second call shows. Stamp and tag do not count towards the limit.
    const std::string fits(8188, 'x');
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s", fits.c_str());
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%sy", fits.c_str());
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s%s", fits.c_str(), fits.c_str());
    const std::string line = std::string(kStamp) + "[INFO] " + fits;
    EXPECT_EQ("\n" + line + "\n" + line + "...\n" + line + "...\n", readFile(path));
}

TEST_F(DebugLogTest, LoggedAddressesAreMasked) {
    const std::string path = logToFile();
    // The address arrives through a format argument, so masking has to run on the finished message
    // and not on the format string.
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "user %s logged in",
                 "jane.doe+x@mail.example.org");
    EXPECT_EQ(std::string("\n") + kStamp + "[INFO] user *** logged in\n", readFile(path));
}

TEST(HideEmails, MasksAddressesAndKeepsTheRest) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"no address here", "no address here"},
        {"mail a.b@c.de now", "mail *** now"},
        {"x@y.z stays", "x@y.z stays"},  // single-letter top-level label
        {"a@b.com,c@d.org", "***,***"},
        {"a@b@example.com", "a@***"},
        {"me@host.com.x tail", "***.x tail"},
        {"@example.com", "@example.com"},
        {"a@.com", "a@.com"},
        {"a@b.c0m", "a@b.c0m"},
        {"caf\xc3\xa9@x.org", "caf\xc3\xa9@x.org"},
        {"\xc3\xa9x@x.org", "\xc3\xa9***"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, Util::HideEmails(c.in)) << c.in;
}

// The masking must agree with the documented pattern on any text.
TEST(HideEmails, AgreesWithThePattern) {
    const std::regex pattern("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,63}");
    // Few characters, rich in "@" and ".", so that short random texts often hold addresses or near
    // misses. The last one is a lone non-ASCII byte.
    const std::string alphabet = "abZ19.@-_%+ ,\xc3";
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        ASSERT_EQ(std::regex_replace(text, pattern, "***"), Util::HideEmails(text)) << text;
    }
    // The last label may have at most 63 letters. With 70, the pattern matches the first 63 and
    // leaves seven "q" after the mask.
    std::string longLabel = "a@b." + std::string(70, 'q');
    EXPECT_EQ(std::regex_replace(longLabel, pattern, "***"), Util::HideEmails(longLabel));
}

TEST(HideEmails, HostileTextStaysFast) {
    // The domain has no dot, so nothing matches. A search that started afresh at each of the 8000
    // "a" would rescan the rest every time, taking tens of millions of steps; the time limit below
    // rules out such quadratic work.
    const std::string text = std::string(8000, 'a') + "@" + std::string(8000, 'b');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text, Util::HideEmails(text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(DebugLogTest, RotatesAtThresholdKeepingNumberedFiles) {
    // Each line is 49 bytes; the file's leading empty line makes the third line cross 100.
    const std::string path = logToFile(100, 3);
    for (int i = 1; i <= 16; ++i) ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "line-%04d", i);
    auto lines = [](int from) {
        std::string text = "\n";
        for (int i = from; i < from + 3; ++i) {
            char message[16];
            std::snprintf(message, sizeof message, "line-%04d", i);
            text += std::string(kStamp) + "[INFO] " + message + "\n";
        }
        return text;
    };
    EXPECT_EQ(lines(13), readFile(mDir.file("kelvorapp.1.log")));
    EXPECT_EQ(lines(10), readFile(mDir.file("kelvorapp.2.log")));
    EXPECT_EQ(lines(7), readFile(mDir.file("kelvorapp.3.log")));
    EXPECT_FALSE(boost::filesystem::exists(mDir.file("kelvorapp.4.log")));
    EXPECT_EQ(std::string("\n") + kStamp + "[INFO] line-0016\n", readFile(path));
}

TEST_F(DebugLogTest, HookSeesWholeLineAndCanSuppressItButRotationStillRuns) {
    // Static because the hook captures nothing. It outlives the test body, so it is cleared first
    // in case the test is repeated in one process.
    static std::vector<std::string> seen;
    seen.clear();
    Vellum::setDebugLogCallback([](LogLevel level, const char* line) {
        seen.push_back(std::to_string(level) + "|" + line);
        // Returning false keeps the line out of the log, though the hook has already seen it.
        return level != LOG_LEVEL_DEBUG;
    });
    // The first line takes 44 bytes, below 60; the third adds 61 and crosses. The suppressed lines
    // add nothing to the file.
    const std::string path = logToFile(60, 1);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "kept");
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "suppressed");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "crosses the threshold");
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "suppressed again");
    ASSERT_EQ(4u, seen.size());
    // The hook gets level, stamp, tag and message, but no trailing newline.
    EXPECT_EQ(std::string("2|") + kStamp + "[INFO] kept", seen[0]);
    // No empty lines with a hook installed.
    EXPECT_EQ(std::string(kStamp) + "[INFO] kept\n" + kStamp + "[INFO] crosses the threshold\n",
              readFile(mDir.file("kelvorapp.1.log")));
    EXPECT_EQ("", readFile(path));
}

// Guards gRotated, which the rotation callback fills and the test reads, possibly on different
// threads. These are globals because the callback captures nothing.
std::mutex gRotationMutex;
std::condition_variable gRotationDone;
std::vector<std::string> gRotated;

TEST_F(DebugLogTest, RotationCallbackGetsNewestFileWhichIsRemovedWithAgeZero) {
    static int data = 42;
    gRotated.clear();
    Vellum::setDebugRotationCallback(
        [](const std::string& file, void* userData) {
            std::lock_guard<std::mutex> lock(gRotationMutex);
            EXPECT_EQ(&data, userData);
            // Reading the file here proves that it still exists while the callback runs, even
            // though age 0 means it is not kept.
            EXPECT_THAT(readFile(file), HasSubstr("[INFO] big enough"));
            gRotated.push_back(file);
            gRotationDone.notify_all();
        },
        &data);
    // A threshold of 10 bytes makes the very first line trigger a rotation.
    const std::string path = logToFile(10, 0);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "big enough");
    const std::string rotated = mDir.file("kelvorapp.1.log");
    std::unique_lock<std::mutex> lock(gRotationMutex);
    // The predicate is checked before waiting, so a callback that finished earlier is not missed.
    // The timeout turns a callback that never comes into a failure instead of a hang.
    ASSERT_TRUE(
        gRotationDone.wait_for(lock, std::chrono::seconds(10), [] { return !gRotated.empty(); }));
    EXPECT_EQ(rotated, gRotated.front());
    lock.unlock();
    // The notifier removes the file right after the callback returns.
    for (int i = 0; i < 1000 && boost::filesystem::exists(rotated); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(boost::filesystem::exists(rotated));
    EXPECT_TRUE(boost::filesystem::exists(path));
}

TEST_F(DebugLogTest, AgeZeroWithoutCallbackKeepsGrowingNoFileMoved) {
    const std::string path = logToFile(10, 0);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "one");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "two");
    EXPECT_FALSE(boost::filesystem::exists(mDir.file("kelvorapp.1.log")));
    const std::string content = readFile(path);
    // Crossing the threshold still brings back the empty separator line, although the file stays
    // in place.
    EXPECT_THAT(content, HasSubstr("[INFO] one\n\n"));
    EXPECT_THAT(content, HasSubstr("[INFO] two\n"));
}

TEST_F(DebugLogTest, UnopenableFileRenamesNothingAndIsReopenedAtAPace) {
    // The log's name is taken by a folder, so opening it fails.
    const std::string path = mDir.file("kelvorapp.log");
    boost::filesystem::create_directory(path);
    writeFile(mDir.file("kelvorapp.1.log"), "older 1");
    writeFile(mDir.file("kelvorapp.2.log"), "older 2");
    Vellum::setDebugOutput(path, 100, 3);
    // All ten lines come at the same steady time. None of them may shift the numbered files, since
    // there is no log to move into their place.
    for (int i = 0; i < 10; ++i) ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "lost %d", i);
    EXPECT_EQ("older 1", readFile(mDir.file("kelvorapp.1.log")));
    EXPECT_EQ("older 2", readFile(mDir.file("kelvorapp.2.log")));
    EXPECT_FALSE(boost::filesystem::exists(mDir.file("kelvorapp.3.log")));
    EXPECT_TRUE(boost::filesystem::is_directory(path));

    boost::filesystem::remove(path);
    // The path is free now, but only 999 of the 1000 ms between attempts have passed, so the line
    // is dropped without trying to open the file.
    mSteady += std::chrono::milliseconds(999);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "too early");
    EXPECT_FALSE(boost::filesystem::exists(path));

    mSteady += std::chrono::milliseconds(1);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "recovered");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "again");
    // Lines lost while the file could not be opened leave no count behind, unlike those lost to
    // failed writes. The separator was still pending, so it comes first.
    EXPECT_EQ(std::string("\n") + kStamp + "[INFO] recovered\n" + kStamp + "[INFO] again\n",
              readFile(path));
    EXPECT_EQ("older 1", readFile(mDir.file("kelvorapp.1.log")));
}

// A log file that takes no more writes (a full disk; here the file size limit) keeps what it
// holds: the lines meanwhile are dropped, none in part, and nothing rotates. Once it takes writes
// again, the count of lost lines comes first, and the log rotates by size as before.
TEST_F(DebugLogTest, AFileThatTakesNoMoreWritesKeepsItsLinesAndRotatesNothing) {
    const std::string path = logToFile(400, 3);
    writeFile(mDir.file("kelvorapp.1.log"), "older 1");
    for (int i = 1; i <= 3; ++i) ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "kept-%d", i);
    const std::string kept = readFile(path);
    {
        // The first line after it is cut part way; none fits after that.
        FileSizeLimit full(kept.size() + 20);
        ASSERT_TRUE(full.applied());
        for (int i = 0; i < 200; ++i)
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "lost-%03d", i);
        // The limit leaves room for 20 bytes of the first lost line, and that fragment must not
        // remain. The 200 lines total 9600 bytes; had they counted towards the size, the 400 byte
        // threshold would have been crossed and the older file shifted.
        EXPECT_EQ(kept, readFile(path));
        EXPECT_EQ("older 1", readFile(mDir.file("kelvorapp.1.log")));
        EXPECT_FALSE(boost::filesystem::exists(mDir.file("kelvorapp.2.log")));
    }
    // The limit was lifted at the end of the block above, so this write succeeds and brings out
    // the pending count first.
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "back");
    const std::string back = kept + kStamp +
                             "[ERROR] The log file could not be written: 200 lines lost\n" +
                             kStamp + "[INFO] back\n";
    EXPECT_EQ(back, readFile(path));

    // 273 bytes so far: the third line after crosses 400.
    for (int i = 1; i <= 4; ++i) ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "after-%d", i);
    // Each line has 47 bytes, giving 320, 367 and 414. The third therefore ends this file, and the
    // fourth starts the next one.
    std::string rotated = back;
    for (int i = 1; i <= 3; ++i)
        rotated += kStamp + std::string("[INFO] after-") + char('0' + i) + "\n";
    EXPECT_EQ(rotated, readFile(mDir.file("kelvorapp.1.log")));
    EXPECT_EQ("older 1", readFile(mDir.file("kelvorapp.2.log")));
    EXPECT_EQ(std::string("\n") + kStamp + "[INFO] after-4\n", readFile(path));
}

TEST_F(DebugLogTest, OutputFilePathDefaultsToCurrentDirectory) {
    EXPECT_EQ((boost::filesystem::current_path() / "kelvorapp.log").string(),
              Vellum::getDebugOutputFilePath());
    const std::string path = logToFile();
    EXPECT_EQ(path, Vellum::getDebugOutputFilePath());
}

TEST_F(DebugLogTest, EmptyPathGoesBackToStandardOutput) {
    const std::string path = logToFile();
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "to file");
    // An empty path selects standard output; the file written so far stays as it is.
    Vellum::setDebugOutput("", 0, 0);
    testing::internal::CaptureStdout();
    // Switching does not reset the separator; from then on each line gets its empty line.
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "to stdout");
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "again");
    EXPECT_EQ(std::string(kStamp) + "[INFO] to stdout\n\n" + kStamp + "[INFO] again\n",
              testing::internal::GetCapturedStdout());
    EXPECT_THAT(readFile(path), Not(HasSubstr("to stdout")));
}

TEST_F(DebugLogTest, LinesFromManyThreadsNeverInterleave) {
    // A line has 57 bytes, so a file takes 71 lines and 800 lines need 12 files. That forces
    // rotations during the concurrent writes, yet stays far below the 50 kept, so no line is lost
    // to age.
    const std::string path = logToFile(4000, 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "thread %d line %03d", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    size_t lines = 0;
    const std::regex good(
        std::string("\\[2022-Oct-24 22:11:07 03:00:00\\] \\[INFO\\] thread \\d line \\d{3}"));
    // 0 stands for the live log. Numbers that were never reached read as empty text, so no
    // existence check is needed.
    for (int n = 0; n <= 50; ++n) {
        const std::string file =
            n == 0 ? path : mDir.file("kelvorapp." + std::to_string(n) + ".log");
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            EXPECT_TRUE(std::regex_match(line, good)) << line;
            ++lines;
        }
    }
    // 4 threads times 200 lines. The pattern catches mixed lines, the count catches lost or
    // doubled ones.
    EXPECT_EQ(800u, lines);
}

}  // namespace
