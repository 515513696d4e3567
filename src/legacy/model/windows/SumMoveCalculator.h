#pragma once

#include "legacy/model/windows/AggrMoveCalculator.h"

namespace Vellum {

// A running sum (strokes), written like an aggregate: average, maximum and minimum all give the
// sum.
class SumMoveCalculator : public AggrMoveCalculator {
public:
    SumMoveCalculator() : AggrMoveCalculator(SUM) {}

    void processValue(double value, double time) override;
    bool isProcessed() const override { return mSumProcessed; }
    void reset() override;
    double getValue() const override { return mSum; }
    double getMax() const override { return mSum; }
    double getMin() const override { return mSum; }

private:
    double mSum = 0;
    bool mSumProcessed = false;
};

}  // namespace Vellum
