/*
 * Supplies the calculators' defaults: pauses change nothing, and subclasses set the processed flag
 * themselves.
 */
#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

void MoveCalculator::processPause(double, double) {}

bool MoveCalculator::isProcessed() const { return mProcessed; }

int MoveCalculator::getType() const { return mType; }

}  // namespace Vellum
