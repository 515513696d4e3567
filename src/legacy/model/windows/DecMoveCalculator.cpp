/*
 * Sums falls against a reference that stays put during small changes.
 */
#include "legacy/model/windows/DecMoveCalculator.h"

namespace Vellum {

void DecMoveCalculator::processValue(double value, double) {
    if (!mProcessed) {
        mProcessed = true;
        mReference = value;
        return;
    }
    // With threshold 5, the values 100, 97, 94 add nothing at 97 and 6 at 94.
    if (value < mReference && mReference - value >= mThreshold) {
        mTotal += mReference - value;
        mReference = value;
    } else if (value >= mReference && value - mReference >= mThreshold) {
        mReference = value;
    }
}

void DecMoveCalculator::reset() {
    mProcessed = false;
    mTotal = mReference = 0;
}

}  // namespace Vellum
