/*
 * Feeds each value to three calculators and reads the average, maximum and minimum back from them.
 */
#include "legacy/model/windows/AggrMoveCalculator.h"

namespace Vellum {

void AggrMoveCalculator::processValue(double value, double time) {
    mAvg.processValue(value, time);
    mMax.processValue(value, time);
    mMin.processValue(value, time);
}

// A pause changes only how long values weigh, so the extremes need not hear of it.
void AggrMoveCalculator::processPause(double start, double end) { mAvg.processPause(start, end); }

bool AggrMoveCalculator::isProcessed() const { return mAvg.isProcessed(); }

void AggrMoveCalculator::reset() {
    mAvg.reset();
    mMax.reset();
    mMin.reset();
}

double AggrMoveCalculator::getValue() const { return mAvg.getValue(); }

double AggrMoveCalculator::getMax() const { return mMax.getValue(); }

double AggrMoveCalculator::getMin() const { return mMin.getValue(); }

}  // namespace Vellum
