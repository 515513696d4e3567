#pragma once

#include "legacy/model/windows/AvgMoveCalculator.h"
#include "legacy/model/windows/MaxMoveCalculator.h"
#include "legacy/model/windows/MinMoveCalculator.h"

namespace Vellum {

// Average, maximum and minimum of one quantity. It counts as processed once the average has
// taken a value, so values the average ignores (before time 0) leave all three unset.
class AggrMoveCalculator : public MoveCalculator {
public:
    AggrMoveCalculator() : MoveCalculator(AGGR) {}

    void processValue(double value, double time) override;
    void processPause(double start, double end) override;
    bool isProcessed() const override;
    void reset() override;
    double getValue() const override;
    virtual double getMax() const;
    virtual double getMin() const;

protected:
    explicit AggrMoveCalculator(int type) : MoveCalculator(type) {}

private:
    AvgMoveCalculator mAvg;
    MaxMoveCalculator mMax;
    MinMoveCalculator mMin;
};

}  // namespace Vellum
