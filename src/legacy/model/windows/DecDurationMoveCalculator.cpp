/*
 * Adds up falling time against a reference value that moves only when a change reaches the
 * threshold.
 */
#include "legacy/model/windows/DecDurationMoveCalculator.h"

namespace Vellum {

void DecDurationMoveCalculator::processValue(double value, double time) {
    if (time < mLastTime) return;
    if (!mProcessed) {
        mProcessed = true;
        mReference = value;
        mLastTime = time;
        return;
    }
    if (value < mReference) {
        mPending += time - mLastTime;
        // With threshold 5, 100 at 0 s, 97 at 10 s and 94 at 20 s count nothing, then 20 s.
        if (mReference - value >= mThreshold) {
            mTotal += mPending;
            mReference = value;
            mPending = 0;
        }
    } else if (value > mReference) {
        mPending = 0;
        if (value - mReference >= mThreshold) mReference = value;
    }
    mLastTime = time;
}

void DecDurationMoveCalculator::processPause(double start, double end) {
    // The next falling step adds the whole elapsed time, pause included, and this cancels the
    // pause.
    if (mProcessed) mPending -= end - start;
}

void DecDurationMoveCalculator::reset() {
    mProcessed = false;
    mTotal = mReference = mLastTime = mPending = 0;
}

}  // namespace Vellum
