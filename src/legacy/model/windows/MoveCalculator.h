#pragma once

namespace Vellum {

// Digests the values of one quantity over a move window as they stream by. Times are seconds
// from the move start; values are in the sample's own units.
class MoveCalculator {
public:
    enum CalculatorType {
        AVG = 0,
        MIN = 1,
        MAX = 2,
        INC = 3,
        INC_DURATION = 4,
        DEC = 5,
        DEC_DURATION = 6,
        SUM = 7,
        AGGR = 8,
        NONE = 9,
    };

    virtual ~MoveCalculator() = default;
    virtual void processValue(double value, double time) = 0;
    virtual void processPause(double start, double end);
    virtual bool isProcessed() const;
    // Back to the constructed state; thresholds stay.
    virtual void reset() = 0;
    virtual double getValue() const = 0;
    virtual int getType() const;

protected:
    explicit MoveCalculator(int type) : mType(type) {}

    int mType;
    bool mProcessed = false;
};

}  // namespace Vellum
