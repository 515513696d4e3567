/*
 * Feeds beat intervals in milliseconds through one HrFilterState and compares every step with
 * exact integer results. The ring stores an interval first, then the filter works out a candidate
 * rate, two smoothing stages and a lock with its elapsed time. The scenarios cover the first lock,
 * the interval limits, refused input, ring wrap-around and a sudden halving of the rate. The last
 * two tests pin the rounding, clipping and wrapping helpers on their own.
 */
#include "legacy/model/windows/HrFilter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

HrFilterState freshState() {
    HrFilterState s;
    ibiBuffer_initS(&s);
    hrFilter_initS(&s);
    return s;
}

// The caller's order for one interval.
void feed(HrFilterState& s, uint16_t ibi) {
    s.ibi = ibi;
    // The ring takes the interval before the filter runs, the same order as in
    // ReferenceWindowManager::addInterval.
    ibiBuffer_newIbiS(&s);
    hrFilter_newIbiS(&s);
}

// Expected values, in the order the brace lists below rely on: hr in whole bpm, the next three in
// tenths of a bpm, then the time since the lock as seconds and a rest of 0 to 999 ms.
struct Filter {
    uint8_t hr;
    int16_t candidate, smoothFast, smoothOut;
    uint16_t sinceLockSeconds, sinceLockMillis;
    uint8_t locked;
};

void expectFilter(const HrFilterState& s, const Filter& f, int step = -1) {
    SCOPED_TRACE(step);
    EXPECT_EQ(s.hr, f.hr);
    EXPECT_EQ(s.candidate, f.candidate);
    EXPECT_EQ(s.smoothFast, f.smoothFast);
    EXPECT_EQ(s.smoothOut, f.smoothOut);
    EXPECT_EQ(s.sinceLockSeconds, f.sinceLockSeconds);
    EXPECT_EQ(s.sinceLockMillis, f.sinceLockMillis);
    EXPECT_EQ(s.locked, f.locked);
}

TEST(HrFilter, StartsFromA78BpmRingAndClearedFilter) {
    const HrFilterState s = freshState();
    EXPECT_EQ(s.ibi, 771);
    for (uint16_t entry : s.ibiRing) EXPECT_EQ(entry, 771);
    EXPECT_EQ(s.ibiCount, 0);
    EXPECT_EQ(s.ibiIndex, 0);
    expectFilter(s, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ibiBuffer_getHrS(&s, 39), 78);
}

TEST(HrFilter, SecondOneSecondIntervalLocksAt60) {
    HrFilterState s = freshState();
    feed(s, 1000);
    // 60 against a ring of 78: no friends, no output yet.
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 40, 7), 0);
    expectFilter(s, {0, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(s.ibiCount, 1);
    EXPECT_EQ(s.ibiIndex, 1);
    // The two newest entries now agree on 60 bpm, so the filter locks. The first lock sets all
    // three stages straight to 600 instead of easing up from 0, and clears the elapsed time.
    feed(s, 1000);
    expectFilter(s, {60, 600, 600, 600, 0, 0, 1});
    EXPECT_EQ(s.ibiRing[0], 1000);
    EXPECT_EQ(s.ibiRing[1], 1000);
    // Ordered reads count from the oldest entry, so the values in slots 0 and 1 appear at 39 and
    // 38, with an initial 771 still before them.
    EXPECT_EQ(ibiBuffer_getS(&s, 39), 1000);
    EXPECT_EQ(ibiBuffer_getS(&s, 38), 1000);
    EXPECT_EQ(ibiBuffer_getS(&s, 37), 771);
}

TEST(HrFilter, FirstIntervalNear78GivesARateAtOnce) {
    const struct {
        uint16_t ibi;
        uint8_t hr;
        int16_t tenths;
    } cases[] = {{800, 75, 750}, {820, 73, 732}, {720, 83, 833}};
    // These rates lie within 5 of the ring's 78, so all 39 older entries are friends and one
    // interval is enough. The tenths are divided on their own: 600000 / 820 = 731.7 gives 732, not
    // 730.
    for (const auto& c : cases) {
        HrFilterState s = freshState();
        feed(s, c.ibi);
        EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 40, 7), 39) << c.ibi;
        expectFilter(s, {c.hr, c.tenths, c.tenths, c.tenths, 0, 0, 1}, c.ibi);
    }
    // 85 bpm is 7 away from 78: not a friend.
    HrFilterState s = freshState();
    // 60000 / 706 = 84.99 rounds to 85, and a difference equal to the limit of 7 does not count.
    feed(s, 706);
    expectFilter(s, {0, 0, 0, 0, 0, 706, 0});
}

TEST(HrFilter, IntervalLimits) {
    const struct {
        uint16_t ibi;
        bool accepted;
        uint8_t hr;
    } cases[] = {{250, true, 240}, {2000, true, 30}, {249, false, 0}, {2001, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ibi);
        HrFilterState s = freshState();
        feed(s, c.ibi);
        feed(s, c.ibi);
        if (c.accepted) {
            // The casts are needed because c.hr * 10 is an int, and a brace list refuses to narrow
            // a run-time value.
            expectFilter(
                s, {c.hr, int16_t(c.hr * 10), int16_t(c.hr * 10), int16_t(c.hr * 10), 0, 0, 1});
        } else {
            // Stored in the ring, but the filter only counts the time.
            EXPECT_EQ(s.ibiCount, 2);
            // Two intervals of 2001 ms are expected as 4 s and 2 ms, two of 249 ms as 0 s and 498
            // ms.
            expectFilter(s,
                         {0, 0, 0, 0, uint16_t(2 * c.ibi / 1000), uint16_t(2 * c.ibi % 1000), 0});
        }
    }
}

TEST(HrFilter, RejectedIntervalsKeepTheOutput) {
    HrFilterState s = freshState();
    feed(s, 1000);
    feed(s, 1000);
    for (uint16_t ibi : {0, 100, 249, 2001, 65535}) {
        const HrFilterState before = s;
        feed(s, ibi);
        EXPECT_EQ(s.hr, 60) << ibi;
        EXPECT_EQ(s.candidate, before.candidate);
        EXPECT_EQ(s.smoothFast, before.smoothFast);
        EXPECT_EQ(s.smoothOut, before.smoothOut);
        EXPECT_EQ(s.locked, before.locked);
        // Added up in unsigned int, because 65535 plus the earlier time would wrap in 16 bits.
        // After the last value 67885 ms have passed, 67 s and 885 ms.
        const unsigned elapsed = before.sinceLockSeconds * 1000u + before.sinceLockMillis + ibi;
        EXPECT_EQ(s.sinceLockSeconds, elapsed / 1000) << ibi;
        EXPECT_EQ(s.sinceLockMillis, elapsed % 1000) << ibi;
        // A 0 interval is never stored.
        EXPECT_EQ(s.ibiIndex, (before.ibiIndex + (ibi != 0)) % 40) << ibi;
    }
}

TEST(HrFilter, CountStopsAt39WhileTheIndexWraps) {
    HrFilterState s = freshState();
    for (int i = 0; i < 100; ++i) {
        feed(s, static_cast<uint16_t>(600 + i));
        EXPECT_LE(s.ibiCount, 39);
    }
    EXPECT_EQ(s.ibiCount, 39);
    // 100 writes into 40 slots put the next write at 100 % 40 = 20. That slot holds the oldest
    // value, 660, and the newest, 699, lies just before it in slot 19.
    EXPECT_EQ(s.ibiIndex, 20);
    EXPECT_EQ(ibiBuffer_getS(&s, 39), 699);
    EXPECT_EQ(ibiBuffer_getS(&s, 0), 660);
    EXPECT_EQ(ibiBuffer_getOrderedIndexS(&s, 0), 20);
    EXPECT_EQ(ibiBuffer_getOrderedIndexS(&s, 39), 19);
    // Negative offsets stay inside the ring.
    EXPECT_EQ(ibiBuffer_getOrderedIndexS(&s, -21), 39);
    EXPECT_EQ(ibiBuffer_getOrderedIndexS(&s, -40), 20);
}

TEST(HrFilter, FriendsFormAChain) {
    HrFilterState s = freshState();
    // 100, 95, 90, 85, 80 bpm: each within 7 of the one after it, the ends 20 apart.
    for (uint16_t ibi : {600, 632, 667, 706, 750}) feed(s, ibi);
    // Neighbours are compared with each other, so 100 still counts although it is 20 away from 80.
    // With a limit of 5 the steps of exactly 5 no longer qualify and the chain breaks at its first
    // link.
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 5, 7), 4);
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 3, 7), 2);
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 1, 7), 0);
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 5, 5), 0);
}

TEST(HrFilter, HalvedRateIsHeldForAMinuteAfterTheLock) {
    HrFilterState s = freshState();
    for (int i = 0; i < 40; ++i) feed(s, 400);
    expectFilter(s, {150, 1500, 1500, 1500, 0, 0, 1});

    std::vector<uint8_t> rates;
    // 74 intervals of 800 ms make 59.2 s, just short of the minute. Their 75 bpm is exactly half
    // of the locked 150.
    for (int k = 1; k <= 74; ++k) {
        feed(s, 800);
        // Held first for lack of friends, from the 15th interval on by the half-rate rule.
        expectFilter(
            s, {150, 1500, 1500, 1500, uint16_t(k * 800 / 1000), uint16_t(k * 800 % 1000), 0}, k);
    }
    EXPECT_EQ(ibiBuffer_friendCountNLatestS(&s, 40, 7), 39);
    // The 75th interval completes 60 s since the lock: the candidate resets and locks again.
    feed(s, 800);
    // The candidate jumps to 750 and each stage moves 0.3 of its distance: 1500 - 225 = 1275, then
    // 1500 - 68 = 1432, shown as 143.
    expectFilter(s, {143, 750, 1275, 1432, 0, 0, 1});
    uint8_t last = s.hr;
    for (int i = 0; i < 60; ++i) {
        feed(s, 800);
        EXPECT_LE(s.hr, last);
        EXPECT_GE(s.hr, 75);
        last = s.hr;
    }
    // The stages settle one tenth above: 0.3 of a one-tenth step rounds to nothing.
    expectFilter(s, {75, 750, 751, 751, 0, 0, 1});
}

TEST(HrFilter, RoundingRoutines) {
    // Halves round up and a zero divisor returns the dividend: 7 / 2 gives 4, 7 / 0 gives 7.
    const struct {
        uint32_t a, b, u32;
    } unsignedCases[] = {{7, 0, 7}, {7, 1, 7}, {7, 2, 4},        {5, 2, 3},
                         {4, 3, 1}, {5, 3, 2}, {60000, 771, 78}, {0, 5, 0}};
    for (const auto& c : unsignedCases) {
        EXPECT_EQ(uint32Div32Round(c.a, c.b), c.u32) << c.a << "/" << c.b;
        EXPECT_EQ(uint16Div16Round(uint16_t(c.a), uint16_t(c.b)), uint16_t(c.u32))
            << c.a << "/" << c.b;
    }
    EXPECT_EQ(uint32Div32Round(600000, 771), 778u);
    // The 16-bit division rounds without wrapping near the top of its range.
    EXPECT_EQ(uint16Div16Round(60000, 65535), 1);
    EXPECT_EQ(uint16Div16Round(65535, 2), 32768);

    const struct {
        int32_t a, b, q;
    } signedCases[] = {{5, 2, 3},   {-5, 2, -3}, {5, -2, -3}, {-5, -2, 3}, {-7, 1, -7},
                       {-7, 0, -7}, {-7, -1, 7}, {0, -3, 0},  {-4, 3, -1}};
    for (const auto& c : signedCases)
        EXPECT_EQ(int32Div32Round(c.a, c.b), c.q) << c.a << "/" << c.b;

    int16_t p16 = 1500;
    int16KalmanUpdate(&p16, 750, 30, 100);
    EXPECT_EQ(p16, 1275);
    p16 = -100;
    int16KalmanUpdate(&p16, 100, 30, 100);
    EXPECT_EQ(p16, -40);
    int32_t p32 = 1500;
    EXPECT_EQ(int32KalmanUpdate(&p32, 1275, 30, 100), -68);  // -67.5, away from zero
    EXPECT_EQ(p32, 1432);

    uint16_t whole = 3, frac = 900;
    uint16MixedFractionAdd(250, &whole, &frac, 1000);
    EXPECT_EQ(whole, 4);
    EXPECT_EQ(frac, 150);
    uint16MixedFractionAdd(2999, &whole, &frac, 1000);
    EXPECT_EQ(whole, 7);
    EXPECT_EQ(frac, 149);
    // A fraction near the top of 16 bits carries instead of wrapping.
    whole = 0;
    frac = 999;
    // 999 + 65535 = 66534 does not fit in 16 bits, yet it has to come out as 66 whole units and
    // 534.
    uint16MixedFractionAdd(65535, &whole, &frac, 1000);
    EXPECT_EQ(whole, 66);
    EXPECT_EQ(frac, 534);
}

TEST(HrFilter, ClippingAndWrappingRoutines) {
    using Op = uint8_t (*)(uint8_t*, uint8_t, uint8_t);
    // Lambdas without captures convert to function pointers; these drop the argument their helper
    // does not take, so one table can hold all the routines.
    const Op clip = [](uint8_t* p, uint8_t limit, uint8_t) { return uint8Clip(p, limit); };
    const Op incLimited = [](uint8_t* p, uint8_t limit, uint8_t) {
        return uint8IncLimited(p, limit);
    };
    const Op incWrapped = [](uint8_t* p, uint8_t n, uint8_t) { return uint8IncWrapped(p, n); };
    const Op decWrapped = [](uint8_t* p, uint8_t n, uint8_t) { return uint8DecWrapped(p, n); };
    // Upper limits are exclusive: 40 allows 0 to 39, and 5 with 10 allows 5 to 9. The flag is 1
    // when the value was clipped, held or wrapped at a limit, but a byte running over from 255 to
    // 0 is not flagged.
    const struct {
        const char* name;
        Op op;
        uint8_t start, x, y, result, flag;
    } cases[] = {
        {"clip below", clip, 38, 40, 0, 38, 0},
        {"clip at", clip, 40, 40, 0, 39, 1},
        {"clip above", clip, 200, 40, 0, 39, 1},
        {"clipBoth low", uint8ClipBoth, 2, 5, 10, 5, 1},
        {"clipBoth in", uint8ClipBoth, 5, 5, 10, 5, 0},
        {"clipBoth high", uint8ClipBoth, 10, 5, 10, 9, 1},
        {"incLimited", incLimited, 37, 40, 0, 38, 0},
        {"incLimited to last", incLimited, 38, 40, 0, 39, 0},
        {"incLimited held", incLimited, 39, 40, 0, 39, 1},
        {"incLimited byte wrap", incLimited, 255, 40, 0, 0, 0},
        {"incWrapped", incWrapped, 38, 40, 0, 39, 0},
        {"incWrapped wraps", incWrapped, 39, 40, 0, 0, 1},
        {"incWrappedLow", uint8IncWrappedLow, 8, 5, 10, 9, 0},
        {"incWrappedLow wraps", uint8IncWrappedLow, 9, 5, 10, 5, 1},
        {"decWrapped", decWrapped, 1, 40, 0, 0, 0},
        {"decWrapped wraps", decWrapped, 0, 40, 0, 39, 1},
        {"decWrappedLow", uint8DecWrappedLow, 6, 5, 10, 5, 0},
        {"decWrappedLow at low", uint8DecWrappedLow, 5, 5, 10, 9, 1},
        {"decWrappedLow below", uint8DecWrappedLow, 2, 5, 10, 9, 1},
    };
    for (const auto& c : cases) {
        uint8_t v = c.start;
        EXPECT_EQ(c.op(&v, c.x, c.y), c.flag) << c.name;
        EXPECT_EQ(v, c.result) << c.name;
    }
}

}  // namespace
