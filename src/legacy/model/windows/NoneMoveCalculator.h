#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// For quantities that only ever come from outside (durations, distances, energy): it takes
// nothing and is never processed.
class NoneMoveCalculator : public MoveCalculator {
public:
    NoneMoveCalculator() : MoveCalculator(NONE) {}

    void processValue(double, double) override {}
    void reset() override {}
    double getValue() const override { return 0; }
};

}  // namespace Vellum
