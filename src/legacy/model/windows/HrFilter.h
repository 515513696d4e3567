#pragma once

#include <stdint.h>

// Heart rate in beats per minute from beat-to-beat intervals (R-R, milliseconds): a ring of the
// last 40 intervals, a count of recent intervals that agree with the newest one, rejection of
// implausible intervals and of a sudden halving of the rate (a missed beat), and two chained
// fixed-gain smoothing stages in tenths of a beat per minute. Integer arithmetic only, no
// allocation; plain C linkage so that firmware-style callers can share it.
//
// For every interval the caller writes `ibi`, calls ibiBuffer_newIbiS, then hrFilter_newIbiS,
// then reads `hr`. A state is set up with ibiBuffer_initS and then hrFilter_initS.

#ifdef __cplusplus
extern "C" {
#endif

#define IBI_BUFFER_SIZE 40

typedef struct HrFilterState {
    uint8_t hr;                         // filtered rate, beats per minute; 0 until the first output
    uint16_t ibi;                       // input: newest interval, ms
    uint16_t ibiRing[IBI_BUFFER_SIZE];  // last intervals, ms
    uint8_t ibiCount;                   // intervals stored, at most IBI_BUFFER_SIZE - 1
    uint8_t ibiIndex;                   // next write position; the newest is one before it
    int16_t candidate;                  // rate candidate, tenths of a beat per minute
    int16_t smoothFast;                 // first smoothing stage, tenths of a beat per minute
    int16_t smoothOut;                  // second smoothing stage; `hr` comes from it
    uint16_t sinceLockSeconds;          // time of intervals seen since the last lock or reset
    uint16_t sinceLockMillis;           // the milliseconds below a whole second of it
    uint8_t locked;                     // the last accepted interval agreed with the candidate
} HrFilterState;

// Interval ring. Offsets count from the oldest entry: offset 39 is the newest interval.
void ibiBuffer_initS(HrFilterState* s);
void ibiBuffer_newIbiS(HrFilterState* s);
uint8_t ibiBuffer_getOrderedIndexS(const HrFilterState* s, int8_t offset);
uint16_t ibiBuffer_getS(const HrFilterState* s, int8_t offset);
uint16_t ibiBuffer_getHrS(const HrFilterState* s, int8_t offset);
// How many of the n - 1 intervals before the newest form a chain of agreeing rates with it
// (each within `tolerance` beats per minute of the previous member of the chain).
uint8_t ibiBuffer_friendCountNLatestS(const HrFilterState* s, uint8_t n, uint8_t tolerance);

// Filter.
void hrFilter_initS(HrFilterState* s);
void hrFilter_newIbiS(HrFilterState* s);

// Rounding divisions (half up; half away from zero for a negative quotient). A divisor below
// 2 returns the dividend, so there is no division by zero.
uint32_t uint32Div32Round(uint32_t a, uint32_t b);
uint16_t uint16Div16Round(uint16_t a, uint16_t b);
int32_t int32Div32Round(int32_t a, int32_t b);
// *p moves towards target by gain/scale of the distance.
void int16KalmanUpdate(int16_t* p, int16_t target, int32_t gain, int32_t scale);
int32_t int32KalmanUpdate(int32_t* p, int32_t target, int32_t gain, int32_t scale);
// Adds a to the fraction and carries whole divisors into `whole`.
void uint16MixedFractionAdd(uint16_t a, uint16_t* whole, uint16_t* frac, uint16_t divisor);

// Clipping and wrapping counters; each returns 1 when it clipped or wrapped.
uint8_t uint8Clip(uint8_t* p, uint8_t limit);
uint8_t uint8ClipBoth(uint8_t* p, uint8_t low, uint8_t high);
uint8_t uint8IncLimited(uint8_t* p, uint8_t limit);
uint8_t uint8IncWrapped(uint8_t* p, uint8_t n);
uint8_t uint8IncWrappedLow(uint8_t* p, uint8_t low, uint8_t high);
uint8_t uint8DecWrapped(uint8_t* p, uint8_t n);
uint8_t uint8DecWrappedLow(uint8_t* p, uint8_t low, uint8_t high);

#ifdef __cplusplus
}
#endif
