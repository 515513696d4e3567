/*
 * Measures climb from a reference that smaller changes leave in place, so slow climbs still count:
 * with a threshold of 3, 100, 102, 104 adds 4.
 */
#include "legacy/model/windows/IncMoveCalculator.h"

namespace Vellum {

void IncMoveCalculator::processValue(double value, double) {
    if (!mProcessed) {
        mProcessed = true;
        mReference = value;
        return;
    }
    if (value > mReference && value - mReference >= mThreshold) {
        mTotal += value - mReference;
        mReference = value;
    } else if (value <= mReference && mReference - value >= mThreshold) {
        mReference = value;
    }
}

void IncMoveCalculator::reset() {
    mProcessed = false;
    mTotal = mReference = 0;
}

}  // namespace Vellum
