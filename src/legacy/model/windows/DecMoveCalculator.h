#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// Total fall of a quantity (descent), counting only changes of at least the threshold.
class DecMoveCalculator : public MoveCalculator {
public:
    explicit DecMoveCalculator(double threshold) : MoveCalculator(DEC), mThreshold(threshold) {}

    void processValue(double value, double time) override;
    void reset() override;
    double getValue() const override { return mTotal; }

private:
    double mTotal = 0;
    double mReference = 0;
    double mThreshold;
};

}  // namespace Vellum
