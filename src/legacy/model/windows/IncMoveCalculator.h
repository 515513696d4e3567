#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// Total rise of a quantity (ascent), counting only changes of at least the threshold, so that
// sensor noise adds nothing.
class IncMoveCalculator : public MoveCalculator {
public:
    explicit IncMoveCalculator(double threshold) : MoveCalculator(INC), mThreshold(threshold) {}

    void processValue(double value, double time) override;
    void reset() override;
    double getValue() const override { return mTotal; }

private:
    double mTotal = 0;
    double mReference = 0;
    double mThreshold;
};

}  // namespace Vellum
