/*
 * Digests a quantity into its largest value over the window, ignoring times; the result reads 0
 * until a value arrives.
 */
#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

class MaxMoveCalculator : public MoveCalculator {
public:
    MaxMoveCalculator() : MoveCalculator(MAX) {}

    void processValue(double value, double time) override;
    void reset() override;
    double getValue() const override { return mValue; }

private:
    double mValue = 0;
};

}  // namespace Vellum
