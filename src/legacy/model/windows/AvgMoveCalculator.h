#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// Time-weighted (trapezoidal) average; paused time carries no weight. Values older than the
// last one, and values before time 0 while nothing was taken, are ignored.
class AvgMoveCalculator : public MoveCalculator {
public:
    AvgMoveCalculator() : MoveCalculator(AVG) {}

    void processValue(double value, double time) override;
    void processPause(double start, double end) override;
    void reset() override;
    double getValue() const override { return mAverage; }

private:
    double mAverage = 0;
    double mFirstTime = 0;
    double mLastTime = 0;
    double mLastValue = 0;
    double mLastPause = 0;
    double mTotalPause = 0;
};

}  // namespace Vellum
