/*
 * Derives a steady heart rate from single beat intervals in milliseconds. All state lives in the
 * caller's HrFilterState: a ring of recent intervals, a lock flag and two smoothed rates in tenths
 * of a beat per minute. After both init calls, each interval goes into s->ibi, then through
 * ibiBuffer_newIbiS and hrFilter_newIbiS in that order, because the filter takes the newest ring
 * entry for the current beat. A rate is followed when enough recent beats agree with it. The
 * integer helpers at the end round, clip and wrap.
 */
#include "legacy/model/windows/HrFilter.h"

#include <string.h>

namespace {

const uint16_t kMinIbi = 250;   // 240 beats per minute
const uint16_t kMaxIbi = 2000;  // 30 beats per minute
const uint8_t kFriendTolerance = 7;
const int16_t kLockTolerance = 99;        // 9.9 beats per minute
const int16_t kHalfRateCandidate = 1200;  // above 120 beats per minute a halving is suspect
const uint16_t kHalfRateTolerance = 9;
const uint16_t kHalfRateHoldSeconds = 60;
const int16_t kSmoothSplit = 50;
// Each smoothing step covers 30 / 100 of the gap to its target.
const int32_t kGain = 30;
const int32_t kScale = 100;

int32_t absDiff(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

void addSinceLock(HrFilterState* s) {
    uint16MixedFractionAdd(s->ibi, &s->sinceLockSeconds, &s->sinceLockMillis, 1000);
}

void clearSinceLock(HrFilterState* s) {
    s->sinceLockSeconds = 0;
    s->sinceLockMillis = 0;
}

}  // namespace

extern "C" {

void ibiBuffer_initS(HrFilterState* s) {
    // Every byte 3: 771 ms, about 78 beats per minute, a neutral start.
    memset(&s->ibi, 3, sizeof s->ibi);
    memset(s->ibiRing, 3, sizeof s->ibiRing);
    s->ibiCount = 0;
    s->ibiIndex = 0;
}

void ibiBuffer_newIbiS(HrFilterState* s) {
    // Keeps zeros out of the ring, whose entries are used as divisors.
    if (s->ibi == 0) return;
    s->ibiRing[s->ibiIndex] = s->ibi;
    uint8IncWrapped(&s->ibiIndex, IBI_BUFFER_SIZE);
    // The clip limit is exclusive, so the count stops at IBI_BUFFER_SIZE - 1.
    uint8IncLimited(&s->ibiCount, IBI_BUFFER_SIZE);
}

// ibiIndex is the slot written next, so IBI_BUFFER_SIZE - 1 and -1 both reach the newest entry.
uint8_t ibiBuffer_getOrderedIndexS(const HrFilterState* s, int8_t offset) {
    // Kept inside the ring for negative offsets too.
    int index = (s->ibiIndex + offset) % IBI_BUFFER_SIZE;
    if (index < 0) index += IBI_BUFFER_SIZE;
    return static_cast<uint8_t>(index);
}

uint16_t ibiBuffer_getS(const HrFilterState* s, int8_t offset) {
    return s->ibiRing[ibiBuffer_getOrderedIndexS(s, offset)];
}

// Whole beats per minute: 771 ms gives 60000 / 771, rounded to 78.
uint16_t ibiBuffer_getHrS(const HrFilterState* s, int8_t offset) {
    return uint16Div16Round(60000, ibiBuffer_getS(s, offset));
}

// Walks back from the newest entry over n - 1 predecessors. The reference moves to each rate that
// agrees, so a steady drift still counts while an outlier is skipped.
uint8_t ibiBuffer_friendCountNLatestS(const HrFilterState* s, uint8_t n, uint8_t tolerance) {
    uint16_t reference = ibiBuffer_getHrS(s, IBI_BUFFER_SIZE - 1);
    uint8_t k = IBI_BUFFER_SIZE - 1;
    if (n < 2) return 0;
    uint8_t count = 0;
    for (uint8_t i = 1; i < n; ++i) {
        uint8DecWrapped(&k, IBI_BUFFER_SIZE);
        const uint16_t rate = ibiBuffer_getHrS(s, static_cast<int8_t>(k));
        if (absDiff(reference, rate) < tolerance) {
            ++count;
            reference = rate;
        }
    }
    return count;
}

void hrFilter_initS(HrFilterState* s) {
    s->hr = 0;
    s->locked = 0;
    s->candidate = 0;
    s->smoothFast = 0;
    s->smoothOut = 0;
    clearSinceLock(s);
}

void hrFilter_newIbiS(HrFilterState* s) {
    if (s->ibi < kMinIbi || s->ibi > kMaxIbi) {
        // An implausible interval only lets time pass; the lock and the rate stay as they were.
        addSinceLock(s);
        return;
    }
    const uint16_t latestRate = ibiBuffer_getHrS(s, IBI_BUFFER_SIZE - 1);
    // In tenths: 800 ms gives 750, which is 75.0 beats per minute. The accepted intervals keep
    // this between 300 and 2400.
    const int16_t instant = static_cast<int16_t>(int32Div32Round(600000, s->ibi));
    int16_t next = s->smoothFast;

    // Once locked one agreeing predecessor keeps the lock; otherwise a third of the ring must
    // agree.
    const uint8_t n = s->locked ? 2 : IBI_BUFFER_SIZE;
    // With 6 intervals counted, 6 / 3 + 1 = 3 friends are needed.
    const uint8_t required = s->locked ? 1 : static_cast<uint8_t>(s->ibiCount / 3 + 1);
    const uint8_t friends = ibiBuffer_friendCountNLatestS(s, n, kFriendTolerance);
    s->locked = 0;
    addSinceLock(s);

    if (friends >= required) {
        // A fast rate that suddenly reads half as fast is most likely missed beats: hold the
        // candidate for a while instead of following.
        const bool halfRate =
            s->candidate > kHalfRateCandidate &&
            absDiff(static_cast<uint16_t>(s->candidate) / 20, latestRate) <= kHalfRateTolerance &&
            s->sinceLockSeconds < kHalfRateHoldSeconds;
        // A candidate of 1500 has its half at 1500 / 20 = 75, so a latest rate of 66 to 84 is held
        // back until 60 s have gathered.
        if (!halfRate) {
            clearSinceLock(s);
            next = instant;
        }
    }

    s->candidate = next;
    // Zero means no rate yet; the first accepted one is taken over whole instead of creeping up
    // from 0.
    if (s->smoothFast == 0) {
        s->smoothFast = next;
        s->smoothOut = next;
    }
    // Locks after agreement, where next equals instant, and also without it when the beat lies
    // close to the smoothed rate.
    if (absDiff(next, instant) <= kLockTolerance) {
        s->candidate = instant;
        clearSinceLock(s);
        s->locked = 1;
        next = instant;
    }

    int16KalmanUpdate(&s->smoothFast, next, kGain, kScale);
    // From 700 with an agreeing 800, smoothFast becomes 730; 800 is 70 away, so 730 is the target,
    // smoothOut becomes 709 and hr 71.
    const int16_t target =
        absDiff(s->candidate, s->smoothFast) >= kSmoothSplit ? s->smoothFast : s->candidate;
    int16KalmanUpdate(&s->smoothOut, target, kGain, kScale);

    if (s->smoothOut > 0)
        s->hr = static_cast<uint8_t>(uint16Div16Round(static_cast<uint16_t>(s->smoothOut), 10));
}

uint32_t uint32Div32Round(uint32_t a, uint32_t b) {
    // Divisors 0 and 1 return a as it is, which also avoids dividing by zero.
    if (b < 2) return a;
    return (a + b / 2) / b;
}

uint16_t uint16Div16Round(uint16_t a, uint16_t b) {
    if (b < 2) return a;
    return static_cast<uint16_t>((static_cast<uint32_t>(a) + b / 2) / b);
}

// Works on unsigned magnitudes, so the most negative value does not overflow, and halves round
// away from zero: -5 / 2 gives -3.
int32_t int32Div32Round(int32_t a, int32_t b) {
    const uint32_t magA = a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
    const uint32_t magB = b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b);
    const uint32_t q = uint32Div32Round(magA, magB);
    return (a < 0) != (b < 0) ? static_cast<int32_t>(0u - q) : static_cast<int32_t>(q);
}

void int16KalmanUpdate(int16_t* p, int16_t target, int32_t gain, int32_t scale) {
    *p = static_cast<int16_t>(*p + int32Div32Round(gain * (target - *p), scale));
}

// Returns the step taken. Rounding ends the approach early: at gain 30 and scale 100 a gap of 1
// gives a step of 0.
int32_t int32KalmanUpdate(int32_t* p, int32_t target, int32_t gain, int32_t scale) {
    const int32_t increment = int32Div32Round(gain * (target - *p), scale);
    *p += increment;
    return increment;
}

void uint16MixedFractionAdd(uint16_t a, uint16_t* whole, uint16_t* frac, uint16_t divisor) {
    // The sum is formed wide so that a long interval cannot wrap the fraction and lose time.
    const uint32_t sum = static_cast<uint32_t>(*frac) + a;
    // Without a divisor the sum stays in the fraction and the whole part is left alone.
    if (divisor == 0) {
        *frac = static_cast<uint16_t>(sum);
        return;
    }
    *whole = static_cast<uint16_t>(*whole + sum / divisor);
    *frac = static_cast<uint16_t>(sum % divisor);
}

// The limit is exclusive: a value at or above it becomes limit - 1, and 1 reports the change.
uint8_t uint8Clip(uint8_t* p, uint8_t limit) {
    if (*p >= limit) {
        *p = static_cast<uint8_t>(limit - 1);
        return 1;
    }
    return 0;
}

// low is allowed as a value, high is not.
uint8_t uint8ClipBoth(uint8_t* p, uint8_t low, uint8_t high) {
    if (*p < low) {
        *p = low;
        return 1;
    }
    return uint8Clip(p, high);
}

uint8_t uint8IncLimited(uint8_t* p, uint8_t limit) {
    ++*p;
    return uint8Clip(p, limit);
}

uint8_t uint8IncWrapped(uint8_t* p, uint8_t n) { return uint8IncWrappedLow(p, 0, n); }

uint8_t uint8IncWrappedLow(uint8_t* p, uint8_t low, uint8_t high) {
    // The sum is formed as int, so 255 does not wrap before the comparison.
    if (*p + 1 < high) {
        ++*p;
        return 0;
    }
    *p = low;
    return 1;
}

uint8_t uint8DecWrapped(uint8_t* p, uint8_t n) { return uint8DecWrappedLow(p, 0, n); }

uint8_t uint8DecWrappedLow(uint8_t* p, uint8_t low, uint8_t high) {
    // A value at or below low jumps to high - 1, the top of the range, and 1 reports the wrap.
    if (*p <= low) {
        *p = static_cast<uint8_t>(high - 1);
        return 1;
    }
    --*p;
    return 0;
}

}  // extern "C"
