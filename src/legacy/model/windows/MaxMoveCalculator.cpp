/*
 * Keeps the largest value; the first is taken unconditionally, so negative values are not masked
 * by the initial 0.
 */
#include "legacy/model/windows/MaxMoveCalculator.h"

namespace Vellum {

void MaxMoveCalculator::processValue(double value, double) {
    if (!mProcessed || value > mValue) mValue = value;
    mProcessed = true;
}

void MaxMoveCalculator::reset() {
    mProcessed = false;
    mValue = 0;
}

}  // namespace Vellum
