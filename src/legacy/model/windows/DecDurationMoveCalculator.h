#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// Time spent falling (descent time): time while the quantity falls is held pending and counts
// once the fall reaches the threshold; a rise drops it. Paused time is taken off.
class DecDurationMoveCalculator : public MoveCalculator {
public:
    explicit DecDurationMoveCalculator(double threshold)
        : MoveCalculator(DEC_DURATION), mThreshold(threshold) {}

    void processValue(double value, double time) override;
    void processPause(double start, double end) override;
    void reset() override;
    double getValue() const override { return mTotal; }

private:
    double mTotal = 0;
    double mReference = 0;
    double mLastTime = 0;
    double mPending = 0;
    double mThreshold;
};

}  // namespace Vellum
