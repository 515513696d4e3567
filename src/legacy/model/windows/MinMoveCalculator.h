/*
 * Digests a quantity into its smallest value over the window, ignoring times; the result reads 0
 * until a value arrives.
 */
#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

class MinMoveCalculator : public MoveCalculator {
public:
    MinMoveCalculator() : MoveCalculator(MIN) {}

    void processValue(double value, double time) override;
    void reset() override;
    double getValue() const override { return mValue; }

private:
    double mValue = 0;
};

}  // namespace Vellum
