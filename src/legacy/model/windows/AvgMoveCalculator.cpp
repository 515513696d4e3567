/*
 * Keeps a running time-weighted average without storing samples: each new value adds one trapezoid
 * to the average so far.
 */
#include "legacy/model/windows/AvgMoveCalculator.h"

namespace Vellum {

void AvgMoveCalculator::processValue(double value, double time) {
    if (time < mLastTime) return;
    if (!mProcessed) {
        mProcessed = true;
        mFirstTime = mLastTime = time;
        mLastValue = mAverage = value;
        return;
    }
    const double duration = time - mFirstTime - mTotalPause;
    // No unpaused time has passed, so there is nothing to divide by.
    if (duration == 0) return;
    // The newest segment loses the pause that fell inside it; the earlier part keeps its weight.
    const double segment = time - mLastTime - mLastPause;
    const double before = mLastTime - mFirstTime - mTotalPause + mLastPause;
    // Values 10 at 0 s and 20 at 10 s give 10 * 15 / 10 = 15.
    mAverage = (segment * (mLastValue + value) / 2 + before * mAverage) / duration;
    mLastTime = time;
    mLastValue = value;
    mLastPause = 0;
}

void AvgMoveCalculator::processPause(double start, double end) {
    if (!mProcessed) return;
    mLastPause = end - start;
    mTotalPause += end - start;
}

void AvgMoveCalculator::reset() { *this = AvgMoveCalculator(); }

}  // namespace Vellum
