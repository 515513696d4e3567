#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ltport/LtPort.h"
#include "support/FileSizeLimit.h"

namespace {

std::vector<std::pair<bool, std::string>> gHookCalls;

void recordingHook(bool flag, const char* text) { gHookCalls.emplace_back(flag, text); }

class DebugOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        gHookCalls.clear();
        LtDebugOutSetHook(&recordingHook);
    }
    void TearDown() override { LtDebugOutSetHook(nullptr); }
};

TEST(LtMemoryTest, AlignedBlocksHonourAtLeastEightAndUpTo128) {
    for (size_t alignment : {1u, 4u, 8u, 16u, 64u, 128u}) {
        SCOPED_TRACE(alignment);
        size_t expected = alignment < 8 ? 8 : alignment;
        for (size_t size : {0u, 1u, 100u, 4096u}) {
            void* p = LtMemAllocAlignedAlways(size, alignment);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % expected);
            std::memset(p, 0xAB, size);  // the whole size is usable
            LtMemFreeAlignedAlways(p);
        }
    }
    LtMemFreeAlignedAlways(nullptr);
    LtMemFree(nullptr);
}

TEST(LtMemoryTest, AlignmentsTheByteCannotRecordAreRefused) {
    EXPECT_EQ(nullptr, LtMemAllocAlignedAlways(16, 256));
    EXPECT_EQ(nullptr, LtMemAllocAlignedAlways(16, 24));
    EXPECT_EQ(nullptr, LtMemAllocAlignedAlways(SIZE_MAX - 4, 16));
}

TEST(LtClockTest, TimestampsWrapAndDifferencesAreSigned) {
    EXPECT_EQ(5u, LtTimestampIncrementMs(0xFFFFFFFBu, 10));
    EXPECT_EQ(10, LtTimestampDifferenceMs(0xFFFFFFFBu, 5));
    EXPECT_EQ(-10, LtTimestampDifferenceMs(5, 0xFFFFFFFBu));
    uint32_t before = LtTimestampGet();
    LtThreadSleepMs(20);
    int32_t elapsed = LtTimestampDifferenceMs(before, LtTimestampGet());
    EXPECT_GE(elapsed, 19);
    EXPECT_LT(elapsed, 1000);
    EXPECT_EQ(LtTimestampGet(), LtRelativeTimeGet());
}

TEST(LtClockTest, CalendarTimeIsMicrosecondsSinceTheEpoch) {
    uint64_t microseconds = LtTimeGet();
    uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_NEAR(double(seconds), double(microseconds / 1000000), 2.0);
}

TEST(LtPortTest, LifeCycleAndCriticalSection) {
    ASSERT_NE(nullptr, LtPortInit());
    ASSERT_TRUE(LtBspInit());
    LtCriticalSectionEnter();
    LtCriticalSectionExit();
    EXPECT_TRUE(LtIsIpStackInitialized());
    EXPECT_TRUE(LtIsLoggingAllowed());
    size_t size = 99;
    EXPECT_EQ(nullptr, LtGetCrashDumpMemoryArea(size));
    EXPECT_EQ(0u, size);
    LtBspShutdown();
    LtPortShutdown();
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The crash-dump area is this run's copy of a file of the folder: a new or cleared area is
// initialised and written at once; what is stored in it reaches the file when it is written, for
// the next run. Any other content is kept.
TEST(LtCrashDumpAreaTest, AFileOfTheFolderInitialisedWhenNewOrClearedAndWrittenWhenAsked) {
    char pattern[] = "/tmp/ltarea-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/" + kLtCrashDumpFileName;
    std::string fresh(kLtCrashDumpAreaSize, '\0');
    fresh.replace(0, 4, std::string("LTC\0", 4));
    fresh.replace(4, 15, std::string(15, '\xFF'));

    LtSetCrashDumpFolder(folder.c_str());
    size_t size = 0;
    auto* area = static_cast<unsigned char*>(LtGetCrashDumpMemoryArea(size));
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(kLtCrashDumpAreaSize, size);
    EXPECT_EQ(fresh, fileBytes(file));

    area[19] = 3;  // a record count, as a dump leaves it
    area[24] = 0x13;
    EXPECT_EQ(area, LtGetCrashDumpMemoryArea(size));  // one area, kept as it is
    EXPECT_EQ(fresh, fileBytes(file)) << "stored, not yet written";
    ASSERT_TRUE(LtWriteCrashDumpArea());
    EXPECT_EQ(0u, LtGetCrashDumpAreaFailure(nullptr, 0));
    EXPECT_EQ(3, fileBytes(file)[19]);
    EXPECT_EQ(0x13, fileBytes(file)[24]);

    std::memcpy(area, "XYZ", 4);  // damaged: left for the reader to report
    LtGetCrashDumpMemoryArea(size);
    EXPECT_EQ(0, std::memcmp(area, "XYZ", 4));
    EXPECT_EQ(3, area[19]);

    std::memset(area, 0, 4);  // cleared by the reader: a fresh area for the next dump, at once
    LtGetCrashDumpMemoryArea(size);
    EXPECT_EQ(fresh.substr(0, 20), std::string(reinterpret_cast<char*>(area), 20));
    EXPECT_EQ(fresh.substr(0, 20), fileBytes(file).substr(0, 20));

    // Another run on the same folder finds the area as this one wrote it.
    area[19] = 5;
    ASSERT_TRUE(LtWriteCrashDumpArea());
    area[19] = 6;  // never written
    LtSetCrashDumpFolder(nullptr);
    EXPECT_EQ(nullptr, LtGetCrashDumpMemoryArea(size));
    EXPECT_EQ(0u, size);
    LtSetCrashDumpFolder(folder.c_str());
    area = static_cast<unsigned char*>(LtGetCrashDumpMemoryArea(size));
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(5, area[19]);

    // A folder that is not there gives no area.
    LtSetCrashDumpFolder((folder + "/missing").c_str());
    EXPECT_EQ(nullptr, LtGetCrashDumpMemoryArea(size));
    EXPECT_EQ(0u, size);
    LtSetCrashDumpFolder(nullptr);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

// The area goes to the file whole, through its descriptor: a full-size file without blocks (as a
// truncate leaves it) reads as cleared and is written, and a file that another program shrank
// after the area was handed out gets the whole area back at the next write.
TEST(LtCrashDumpAreaTest, AFileThatShrankOrHasNoBlocksGetsTheWholeAreaWritten) {
    char pattern[] = "/tmp/ltarea-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/" + kLtCrashDumpFileName;
    const auto blocks = [&] {
        struct stat info {};
        EXPECT_EQ(0, stat(file.c_str(), &info));
        return info.st_blocks;
    };
    std::ofstream{file}.close();
    ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(kLtCrashDumpAreaSize)));
    ASSERT_EQ(0, blocks());

    LtSetCrashDumpFolder(folder.c_str());
    size_t size = 0;
    auto* area = static_cast<unsigned char*>(LtGetCrashDumpMemoryArea(size));
    ASSERT_NE(nullptr, area);
    EXPECT_GT(blocks(), 0);
    EXPECT_EQ(0, std::memcmp(area, "LTC", 4)) << "an area of zeros is a cleared one";

    ASSERT_EQ(0, truncate(file.c_str(), 0));
    ASSERT_EQ(area, LtGetCrashDumpMemoryArea(size));
    EXPECT_EQ(kLtCrashDumpAreaSize, size);
    area[kLtCrashDumpAreaSize - 1] = 0x5A;  // the last byte: a store here once killed the service
    area[19] = 2;
    ASSERT_TRUE(LtWriteCrashDumpArea());
    const std::string bytes = fileBytes(file);
    ASSERT_EQ(kLtCrashDumpAreaSize, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), "LTC", 4));
    EXPECT_EQ(0x5A, bytes.back());
    EXPECT_EQ(2, bytes[19]);

    LtSetCrashDumpFolder(nullptr);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

// A file that stops taking writes after the area was handed out (a full disk; here the file size
// limit) fails the write and the initialisation of a cleared area, and leaves the file as it was:
// nothing reaches it but through its descriptor. Once it takes writes again, so does the area.
TEST(LtCrashDumpAreaTest, AWriteTheFileRefusesFailsAndChangesNothing) {
    char pattern[] = "/tmp/ltarea-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/" + kLtCrashDumpFileName;
    LtSetCrashDumpFolder(folder.c_str());
    size_t size = 0;
    auto* area = static_cast<unsigned char*>(LtGetCrashDumpMemoryArea(size));
    ASSERT_NE(nullptr, area);
    const std::string before = fileBytes(file);
    {
        testsupport::FileSizeLimit full(0);
        ASSERT_TRUE(full.applied());
        area[19] = 7;
        EXPECT_FALSE(LtWriteCrashDumpArea());
        char why[200];
        ASSERT_GT(LtGetCrashDumpAreaFailure(why, sizeof why), 0u);
        EXPECT_EQ("cannot write " + file + ": File too large", std::string(why));

        std::memset(area, 0, 4);  // cleared: the fresh area cannot be written, so none is given
        EXPECT_EQ(nullptr, LtGetCrashDumpMemoryArea(size));
        EXPECT_EQ(0u, size);
        EXPECT_GT(LtGetCrashDumpAreaFailure(nullptr, 0), 0u);
        EXPECT_EQ(before, fileBytes(file));
    }
    area = static_cast<unsigned char*>(LtGetCrashDumpMemoryArea(size));
    ASSERT_NE(nullptr, area);
    EXPECT_EQ(0u, LtGetCrashDumpAreaFailure(nullptr, 0));
    EXPECT_EQ(0, area[19]) << "initialised afresh";
    area[19] = 8;
    EXPECT_TRUE(LtWriteCrashDumpArea());
    EXPECT_EQ(8, fileBytes(file)[19]);

    LtSetCrashDumpFolder(nullptr);
    unlink(file.c_str());
    rmdir(folder.c_str());
}

TEST_F(DebugOutTest, FormatsAndAppendsANewline) {
    LtDebugOut(true, "value %d of %s", 7, "x");
    ASSERT_EQ(1u, gHookCalls.size());
    EXPECT_TRUE(gHookCalls[0].first);
    EXPECT_EQ("value 7 of x\n", gHookCalls[0].second);
}

TEST_F(DebugOutTest, LongTextIsCutAndStillEndsWithANewline) {
    std::string text(5000, 'a');
    LtDebugOut(false, "%s", text.c_str());
    lattice::LtSystemEvent(lattice::COMM, lattice::ERR, "%s", text.c_str());
    ASSERT_EQ(2u, gHookCalls.size());
    for (const auto& call : gHookCalls) {
        EXPECT_EQ(2044u, call.second.size());
        EXPECT_EQ('\n', call.second.back());
    }
    EXPECT_EQ(0u, gHookCalls[1].second.find("LTCOMM ERR: aaa"));
}

TEST_F(DebugOutTest, SystemEventsCarryModuleAndSeverity) {
    lattice::LtSystemEvent(lattice::PORT, lattice::TRC, "n=%u", 3u);
    ASSERT_EQ(1u, gHookCalls.size());
    EXPECT_FALSE(gHookCalls[0].first);
    EXPECT_EQ("LTPORT TRC: n=3\n", gHookCalls[0].second);
}

TEST_F(DebugOutTest, NullHookReinstallsTheDefault) {
    EXPECT_EQ(&LtDebugOutDefaultImplementation, LtDebugOutSetHookC(nullptr));
    EXPECT_EQ(&recordingHook, LtDebugOutSetHook(&recordingHook));
}

TEST(LtSystemEventTest, LoggingLevelsEnableTheMoreSevereToo) {
    using namespace lattice;
    for (size_t module = 0; module < kSystemEventModuleCount; ++module) {
        EXPECT_TRUE(gSystemEventEnabled[module][ERR]);
        EXPECT_TRUE(gSystemEventEnabled[module][WRN]);
        EXPECT_FALSE(gSystemEventEnabled[module][EVT]);
        EXPECT_FALSE(gSystemEventEnabled[module][TRC]);
    }
    const bool expected[4][4] = {{true, false, false, false},
                                 {true, true, false, false},
                                 {true, true, true, false},
                                 {true, true, true, true}};
    for (uint8_t level = 0; level < 4; ++level) {
        LtSetSystemEventLogging(COMM, level);
        for (int severity = 0; severity < 4; ++severity) {
            EXPECT_EQ(expected[level][severity], gSystemEventEnabled[COMM][severity]);
        }
        EXPECT_FALSE(gSystemEventEnabled[MAIN][EVT]);  // other modules untouched
    }
}

}  // namespace
