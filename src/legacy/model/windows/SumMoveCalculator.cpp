/*
 * Adds values up, ignoring times, and tracks whether any arrived in its own flag.
 */
#include "legacy/model/windows/SumMoveCalculator.h"

namespace Vellum {

void SumMoveCalculator::processValue(double value, double) {
    mSum = mSumProcessed ? mSum + value : value;
    mSumProcessed = true;
}

void SumMoveCalculator::reset() {
    mSum = 0;
    mSumProcessed = false;
}

}  // namespace Vellum
