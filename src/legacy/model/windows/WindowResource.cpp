/*
 * Holds one measured quantity of a window and writes it out under its name. The type picks a
 * calculator at construction, and samples and pauses are then forwarded to that calculator. Values
 * set directly or read from a container are kept beside it as overrides, and these win over the
 * calculated ones both when the quantity is written and when it is read back. The swimming style
 * has no calculator and is carried as text.
 */
#include "legacy/model/windows/WindowResource.h"

#include "legacy/model/windows/AggrMoveCalculator.h"
#include "legacy/model/windows/DecDurationMoveCalculator.h"
#include "legacy/model/windows/DecMoveCalculator.h"
#include "legacy/model/windows/IncDurationMoveCalculator.h"
#include "legacy/model/windows/IncMoveCalculator.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "legacy/model/windows/NoneMoveCalculator.h"
#include "legacy/model/windows/SumMoveCalculator.h"

namespace Vellum {

namespace {

// Changes of altitude smaller than this are noise.
const double kAltitudeThreshold = 3.0;

// A null result marks the quantity that is text, so callers must test the pointer before using it.
// Types not listed get a NoneMoveCalculator rather than null.
std::shared_ptr<MoveCalculator> calculatorFor(WindowResource::WindowResourceType type) {
    switch (type) {
        case WindowResource::Speed:
        case WindowResource::VerticalSpeed:
        case WindowResource::HR:
        case WindowResource::Cadence:
        case WindowResource::Power:
        case WindowResource::Altitude:
        case WindowResource::DownhillGrade:
        case WindowResource::Temperature:
        case WindowResource::StrokeRate:
        case WindowResource::Swolf:
            return std::make_shared<AggrMoveCalculator>();
        case WindowResource::Ascent:
            return std::make_shared<IncMoveCalculator>(kAltitudeThreshold);
        case WindowResource::AscentTime:
            return std::make_shared<IncDurationMoveCalculator>(kAltitudeThreshold);
        case WindowResource::Descent:
            return std::make_shared<DecMoveCalculator>(kAltitudeThreshold);
        case WindowResource::DescentTime:
            return std::make_shared<DecDurationMoveCalculator>(kAltitudeThreshold);
        case WindowResource::Strokes:
            return std::make_shared<SumMoveCalculator>();
        case WindowResource::SwimmingStyle:
            return nullptr;
        default:
            return std::make_shared<NoneMoveCalculator>();
    }
}

// Must agree with calculatorFor: these are the types given an AggrMoveCalculator or a
// SumMoveCalculator, whose overrides are read as separate Avg, Max and Min. A new type of that
// sort has to be added to both switches.
bool isAggregate(WindowResource::WindowResourceType type) {
    switch (type) {
        case WindowResource::Speed:
        case WindowResource::VerticalSpeed:
        case WindowResource::HR:
        case WindowResource::Cadence:
        case WindowResource::Power:
        case WindowResource::Altitude:
        case WindowResource::DownhillGrade:
        case WindowResource::Temperature:
        case WindowResource::Strokes:
        case WindowResource::StrokeRate:
        case WindowResource::Swolf:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Indexed by the numeric value of the type, so the order must follow the enum. A missing entry
// would leave a null pointer at the end, which cannot be turned into the std::string key.
const char* const WindowResource::windowResourceNames[kResourceCount] = {
    "ActivityId", "Duration",    "Distance",      "Speed",       "VerticalSpeed", "HR",
    "Energy",     "Cadence",     "Power",         "Altitude",    "Ascent",        "AscentTime",
    "Descent",    "DescentTime", "DownhillGrade", "Temperature", "RecoveryTime",  "Strokes",
    "StrokeRate", "Swolf",       "SwimmingStyle",
};

WindowResource::WindowResource(WindowResourceType type)
    : mType(type), mCalculator(calculatorFor(type)) {}

void WindowResource::processNewValue(double value, double time) {
    if (mCalculator) mCalculator->processValue(value, time);
}

void WindowResource::processPause(double start, double end) {
    if (mCalculator) mCalculator->processPause(start, end);
}

// Writes the key in every case, with null when there is neither an override nor a processed value,
// so a reader can tell no data from a measured zero.
void WindowResource::addToContainer(const std::shared_ptr<LogContainer>& container) const {
    const std::string key = windowResourceNames[mType];
    if (!mCalculator) {
        if (!mText.empty())
            container->setString(key, mText);
        else
            container->setNull(key);
        return;
    }
    const bool processed = mCalculator->isProcessed();
    const int calculatorType = mCalculator->getType();
    if (calculatorType == MoveCalculator::AGGR || calculatorType == MoveCalculator::SUM) {
        // The cast is unchecked: any calculator that reports AGGR or SUM must derive from
        // AggrMoveCalculator.
        const auto& aggregate = static_cast<const AggrMoveCalculator&>(*mCalculator);
        const auto values = newLogContainer(container->getContainerType());
        // Each figure is decided on its own. After setValue(5) with nothing processed, Avg is 5
        // while Max and Min are null; once samples are processed, Max and Min come from them and
        // Avg stays 5.
        const auto setOrNull = [&](const char* name, bool overridden, double override,
                                   double (AggrMoveCalculator::*get)() const) {
            if (overridden)
                values->setDouble(name, override);
            else if (processed)
                values->setDouble(name, (aggregate.*get)());
            else
                values->setNull(name);
        };
        setOrNull("Avg", mHasAvg, mAvg, &AggrMoveCalculator::getValue);
        setOrNull("Max", mHasMax, mMax, &AggrMoveCalculator::getMax);
        setOrNull("Min", mHasMin, mMin, &AggrMoveCalculator::getMin);
        // The figures go out as an array holding a single container, not as a bare container.
        const auto array = newLogArray(container->getContainerType());
        array->push_back(values.get(), "");
        container->setArray(key, array);
        return;
    }
    // A quantity with a single figure uses only the average override; a minimum or maximum given
    // through setValues is not written here.
    if (mHasAvg)
        container->setDouble(key, mAvg);
    else if (processed)
        container->setDouble(key, mCalculator->getValue());
    else
        container->setNull(key);
}

// Figures absent from the container leave the present overrides and calculated values in force.
void WindowResource::replaceValueFromContainer(const std::shared_ptr<LogContainer>& container) {
    const std::string key = windowResourceNames[mType];
    if (!container->hasProperty(key)) return;
    try {
        if (isAggregate(mType)) {
            const auto values = container->getContainer(key);
            if (values->hasProperty("Avg")) {
                // The value is read before its flag is set, so a failed read leaves that figure as
                // it was. If Max then fails, the new Avg stays and Min is not read.
                mAvg = values->getDouble("Avg");
                mHasAvg = true;
            }
            if (values->hasProperty("Max")) {
                mMax = values->getDouble("Max");
                mHasMax = true;
            }
            if (values->hasProperty("Min")) {
                mMin = values->getDouble("Min");
                mHasMin = true;
            }
        } else if (mType != ActivityId && mType != SwimmingStyle) {
            mAvg = container->getDouble(key);
            mHasAvg = true;
        }
    } catch (...) {
        // A header may hold the quantity in another shape; keep what was set so far.
    }
}

void WindowResource::setValue(double average) {
    mAvg = average;
    mHasAvg = true;
}

void WindowResource::setValues(double min, double max, double average) {
    mMin = min;
    mMax = max;
    mAvg = average;
    mHasMin = mHasMax = mHasAvg = true;
}

void WindowResource::setText(const std::string& text) {
    mText = text;
    mHasAvg = true;
}

// Returns 0 when nothing was set or processed, which looks the same as a real zero; addToContainer
// keeps the two apart.
double WindowResource::getValue() const {
    if (mHasAvg) return mAvg;
    if (mCalculator && mCalculator->isProcessed()) return mCalculator->getValue();
    return 0;
}

}  // namespace Vellum
