/*
 * Checks a cache of byte vectors that holds a fixed number of entries and drops the one added
 * first when a new key would exceed it. The fixture gives each test an empty cache for four
 * entries and sends the debug log into gLines, so tests can check both the contents and the lines
 * written. The last test works without the fixture and has several threads share one cache.
 */
#include "core/common/BinaryCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/DebugLogDetail.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Global because the log callback is a plain function and cannot carry a pointer to the fixture.
std::vector<std::string> gLines;

// Puts the level in front as a number, so a test can read it from the first character of the line.
bool captureLine(LogLevel level, const char* line) {
    gLines.push_back(std::to_string(static_cast<int>(level)) + " " + line);
    return false;
}

class BinaryCacheTest : public testing::Test {
protected:
    // The reset comes first, since it would otherwise undo the level and callback set after it.
    // Trace level lets the cache's debug lines through, and clearing last drops anything logged
    // during the setup.
    void SetUp() override {
        Vellum::detail::resetDebugLog();
        Vellum::setDebugLevel(LOG_LEVEL_TRACE);
        Vellum::setDebugLogCallback(&captureLine);
        gLines.clear();
    }
    // Takes the callback out again, so later tests do not write into gLines.
    void TearDown() override { Vellum::detail::resetDebugLog(); }

    BinaryCache mCache{4};
};

const std::vector<std::uint8_t> kData{1, 2, 3};

}  // namespace

TEST_F(BinaryCacheTest, FifthKeyDropsTheFirstAdded) {
    for (const char* key : {"A", "B", "C", "D", "E"}) {
        mCache.addOrUpdate(key, {static_cast<std::uint8_t>(key[0])});
    }
    // Keys are listed youngest first, so the next entry to be dropped is at the end.
    EXPECT_THAT(mCache.getKeys(), ElementsAre("E", "D", "C", "B"));
    EXPECT_THAT(mCache.get("A"), IsEmpty());
    EXPECT_THAT(mCache.get("B"), ElementsAre('B'));
}

TEST_F(BinaryCacheTest, UpdatingOrReadingDoesNotMakeAnEntryYounger) {
    for (const char* key : {"A", "B", "C", "D"}) {
        mCache.addOrUpdate(key, kData);
    }
    // A is the oldest of four. Neither the update nor the read moves it, so adding E still drops
    // A, where a cache ordered by last use would have dropped B.
    mCache.addOrUpdate("A", {9, 9});
    EXPECT_THAT(mCache.get("A"), ElementsAre(9, 9));
    EXPECT_THAT(mCache.getKeys(), ElementsAre("D", "C", "B", "A"));

    mCache.addOrUpdate("E", kData);
    EXPECT_THAT(mCache.getKeys(), ElementsAre("E", "D", "C", "B"));
    EXPECT_THAT(mCache.get("A"), IsEmpty());
}

TEST_F(BinaryCacheTest, ReadsReturnCopies) {
    mCache.addOrUpdate("A", kData);
    std::vector<std::uint8_t> copy = mCache.get("A");
    copy[0] = 42;
    EXPECT_EQ(kData, mCache.get("A"));
}

TEST_F(BinaryCacheTest, LogsHitsAndStoresButNotMisses) {
    mCache.addOrUpdate("A", {});
    mCache.addOrUpdate("A", kData);
    mCache.addOrUpdate("K", {});
    gLines.clear();

    // Both reads return an empty vector, so the result alone does not tell a stored empty entry
    // from a missing key. Only the hit on K writes a line.
    EXPECT_THAT(mCache.get("K"), IsEmpty());
    EXPECT_THAT(mCache.get("missing"), IsEmpty());
    ASSERT_EQ(1u, gLines.size());
    EXPECT_THAT(gLines[0], HasSubstr("BinaryCache::get: Found entry K from cache (size: 0)"));

    gLines.clear();
    mCache.addOrUpdate("N", kData);
    mCache.addOrUpdate("N", {7});
    mCache.remove("N");
    // Two lines for three calls: the removal is not logged.
    ASSERT_EQ(2u, gLines.size());
    EXPECT_THAT(gLines[0], HasSubstr("BinaryCache: Cached new entry N (size: 3)"));
    EXPECT_THAT(gLines[1], HasSubstr("BinaryCache: Updated cached entry N (size: 1)"));
    EXPECT_EQ('1', gLines[0][0]);  // DEBUG
}

TEST_F(BinaryCacheTest, RemoveKeepsTheOrderOfTheOthers) {
    for (const char* key : {"A", "B", "C"}) {
        mCache.addOrUpdate(key, kData);
    }
    EXPECT_THAT(mCache.getKeys(), ElementsAre("C", "B", "A"));
    // Removing an unknown key changes nothing.
    mCache.remove("missing");
    EXPECT_THAT(mCache.getKeys(), ElementsAre("C", "B", "A"));
    mCache.remove("B");
    EXPECT_THAT(mCache.getKeys(), ElementsAre("C", "A"));
    EXPECT_THAT(mCache.get("B"), IsEmpty());
}

TEST(BinaryCacheThreads, BoundHoldsUnderConcurrentUse) {
    // Keeps the debug lines for stores and hits out of the log while the threads run.
    Vellum::setDebugLevel(LOG_LEVEL_ERROR);
    BinaryCache cache(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread has seven keys of its own, 28 in all for four places, so entries are
                // dropped all the time and a key just stored may be gone before it is read.
                const std::string key = std::to_string(t) + ":" + std::to_string(i % 7);
                cache.addOrUpdate(key, std::vector<std::uint8_t>(static_cast<std::size_t>(i % 5)));
                cache.get(key);
                if (i % 11 == 0) {
                    cache.remove(key);
                }
                // Checked while the other threads are still adding, so the bound must hold at
                // every moment a caller can look, not just at the end.
                EXPECT_LE(cache.getKeys().size(), 4u);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}
