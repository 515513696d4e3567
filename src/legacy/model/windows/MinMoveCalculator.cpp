/*
 * Keeps the smallest value; the first is taken unconditionally, so positive values are not masked
 * by the initial 0.
 */
#include "legacy/model/windows/MinMoveCalculator.h"

namespace Vellum {

void MinMoveCalculator::processValue(double value, double) {
    if (!mProcessed || value < mValue) mValue = value;
    mProcessed = true;
}

void MinMoveCalculator::reset() {
    mProcessed = false;
    mValue = 0;
}

}  // namespace Vellum
