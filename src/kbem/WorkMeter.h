#pragma once

#include "KbemException.h"

#include <cstdint>
#include <limits>
#include <string>

// What one decode, encode or registration of descriptors may spend: steps of work and bytes
// kept, each against a budget linear in what it was given (message bytes, descriptor bytes,
// the client's JSON bytes) plus a floor. Every loop and recursive step over descriptors, group
// members, array links, path parts, values and modifier nodes charges it before it runs; past
// either budget the work ends with KbemException, which every road maps to its error.
//
// A meter belongs to one call on one thread; it is not shared.
class WorkMeter {
public:
    // Budgets: `workPerByte` steps and `keptPerByte` bytes for each byte given, plus the floors.
    WorkMeter(uint64_t givenBytes, uint64_t workPerByte, uint64_t workFloor,
              uint64_t keptPerByte, uint64_t keptFloor, const char* what = "KBEM")
        : mWorkBudget(saturatingBudget(givenBytes, workPerByte, workFloor)),
          mKeptBudget(saturatingBudget(givenBytes, keptPerByte, keptFloor)),
          mWorkPerByte(workPerByte),
          mKeptPerByte(keptPerByte),
          mWhat(what) {}

    // Raises both budgets by what `bytes` more given pay for: a decode that reads its message
    // chunk by chunk earns each chunk's bytes before it reads them.
    void earn(uint64_t bytes) {
        mWorkBudget = saturatingAdd(mWorkBudget, saturatingBudget(bytes, mWorkPerByte, 0));
        mKeptBudget = saturatingAdd(mKeptBudget, saturatingBudget(bytes, mKeptPerByte, 0));
    }

    // Charges `steps` of work; throws past the budget.
    void charge(uint64_t steps = 1) {
        mSpent = steps > std::numeric_limits<uint64_t>::max() - mSpent
                     ? std::numeric_limits<uint64_t>::max()
                     : mSpent + steps;
        if (mSpent > mWorkBudget)
            throw KbemException(std::string(mWhat) + ": the message costs more work than its size allows");
    }

    // Notes `bytes` more kept (records, path copies, tree nodes, output text); throws past the bound.
    void keep(uint64_t bytes) {
        mKept = bytes > std::numeric_limits<uint64_t>::max() - mKept
                    ? std::numeric_limits<uint64_t>::max()
                    : mKept + bytes;
        if (mKept > mPeakKept) mPeakKept = mKept;
        if (mKept > mKeptBudget)
            throw KbemException(std::string(mWhat) + ": the message keeps more memory than its size allows");
    }

    // Gives back bytes noted by keep() that are no longer held.
    void release(uint64_t bytes) { mKept = bytes > mKept ? 0 : mKept - bytes; }

    uint64_t spent() const { return mSpent; }
    uint64_t kept() const { return mKept; }
    uint64_t peakKept() const { return mPeakKept; }
    uint64_t workBudget() const { return mWorkBudget; }
    uint64_t keptBudget() const { return mKeptBudget; }

private:
    static uint64_t saturatingBudget(uint64_t bytes, uint64_t perByte, uint64_t floor) {
        const uint64_t max = std::numeric_limits<uint64_t>::max();
        if (perByte != 0 && bytes > (max - floor) / perByte) return max;
        return bytes * perByte + floor;
    }

    static uint64_t saturatingAdd(uint64_t a, uint64_t b) {
        return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                            : a + b;
    }

    uint64_t mWorkBudget;
    uint64_t mKeptBudget;
    uint64_t mWorkPerByte;
    uint64_t mKeptPerByte;
    uint64_t mSpent = 0;
    uint64_t mKept = 0;
    uint64_t mPeakKept = 0;
    const char* mWhat;
};
