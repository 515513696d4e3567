#pragma once

#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// Time spent rising (ascent time): time while the quantity climbs is held pending and counts
// once the climb reaches the threshold; a fall drops it. Paused time is taken off.
class IncDurationMoveCalculator : public MoveCalculator {
public:
    explicit IncDurationMoveCalculator(double threshold)
        : MoveCalculator(INC_DURATION), mThreshold(threshold) {}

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
