#pragma once

#include <memory>
#include <string>

#include "legacy/model/containers/LogContainer.h"
#include "legacy/model/windows/MoveCalculator.h"

namespace Vellum {

// One quantity of a move window: a calculator fed by the window's samples, and values set from
// outside that replace what the calculator found.
class WindowResource {
public:
    enum WindowResourceType {
        ActivityId = 0,
        Duration = 1,
        Distance = 2,
        Speed = 3,
        VerticalSpeed = 4,
        HR = 5,
        Energy = 6,
        Cadence = 7,
        Power = 8,
        Altitude = 9,
        Ascent = 10,
        AscentTime = 11,
        Descent = 12,
        DescentTime = 13,
        DownhillGrade = 14,
        Temperature = 15,
        RecoveryTime = 16,
        Strokes = 17,
        StrokeRate = 18,
        Swolf = 19,
        SwimmingStyle = 20,
    };
    static constexpr int kResourceCount = 21;
    // The key each type is written under, by type.
    static const char* const windowResourceNames[kResourceCount];

    explicit WindowResource(WindowResourceType type);

    WindowResourceType getType() const { return mType; }
    void processNewValue(double value, double time);
    void processPause(double start, double end);

    // Writes the quantity under its key: a number, an Avg/Max/Min object in a one-element
    // array, a text, or null for what is unknown.
    void addToContainer(const std::shared_ptr<LogContainer>& container) const;
    // Takes the values that the container already holds for this quantity as overrides; a
    // value of the wrong shape is skipped.
    void replaceValueFromContainer(const std::shared_ptr<LogContainer>& container);

    void setValue(double average);
    void setValues(double min, double max, double average);
    void setText(const std::string& text);

    // The average override, else what the calculator found, else 0.
    double getValue() const;
    bool hasAverage() const { return mHasAvg; }
    const std::shared_ptr<MoveCalculator>& getCalculator() const { return mCalculator; }

private:
    WindowResourceType mType;
    std::shared_ptr<MoveCalculator> mCalculator;  // none for the swimming style
    bool mHasAvg = false;
    bool mHasMax = false;
    bool mHasMin = false;
    std::string mText;
    double mAvg = 0;
    double mMin = 0;
    double mMax = 0;
};

}  // namespace Vellum
