/*
 * Sums climbing time against a moving reference: with a threshold of 3, values 100, 102 and 103 at
 * 0, 10 and 20 seconds hold 10 pending, then count 20.
 */
#include "legacy/model/windows/IncDurationMoveCalculator.h"

namespace Vellum {

void IncDurationMoveCalculator::processValue(double value, double time) {
    if (time < mLastTime) return;
    if (!mProcessed) {
        mProcessed = true;
        mReference = value;
        mLastTime = time;
        return;
    }
    if (value > mReference) {
        mPending += time - mLastTime;
        if (value - mReference >= mThreshold) {
            mTotal += mPending;
            mReference = value;
            mPending = 0;
        }
    } else if (value < mReference) {
        mPending = 0;
        if (mReference - value >= mThreshold) mReference = value;
    }
    mLastTime = time;
}

void IncDurationMoveCalculator::processPause(double start, double end) {
    // The next rising value adds the whole gap since the last one, pause included, so the pause
    // comes off beforehand.
    if (mProcessed) mPending -= end - start;
}

void IncDurationMoveCalculator::reset() {
    mProcessed = false;
    mTotal = mReference = mLastTime = mPending = 0;
}

}  // namespace Vellum
