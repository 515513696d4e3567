/*
 * Checks how timed samples become window totals and averages, and how those end up as keys in a
 * log container. The first tests feed calculators directly with values, pauses and resets. The
 * later ones drive WindowResource, which takes samples or overrides and is then asked to write
 * itself into a container. Most cases are table rows whose expected results are compared as exact
 * JSON text, so a missing value must show as null and not as 0. Samples go in before the result is
 * read, and an override set afterwards wins over the calculated figure.
 */
#include "legacy/model/windows/WindowResource.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "legacy/model/windows/AggrMoveCalculator.h"
#include "legacy/model/windows/DecDurationMoveCalculator.h"
#include "legacy/model/windows/DecMoveCalculator.h"
#include "legacy/model/windows/IncDurationMoveCalculator.h"
#include "legacy/model/windows/IncMoveCalculator.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/windows/SumMoveCalculator.h"
#include "platform/json/JsonText.h"

namespace {

using namespace Vellum;
using Series = std::vector<std::pair<double, double>>;  // time, value

// Series pairs hold time first, but processValue takes the value first, so the two members are
// swapped here. The calculator is not reset beforehand: whatever state it already has carries into
// the result.
double run(MoveCalculator& calculator, const Series& series) {
    for (const auto& point : series) calculator.processValue(point.second, point.first);
    return calculator.getValue();
}

std::string jsonOf(const std::shared_ptr<LogContainer>& container) {
    // The cast is unchecked, so the container passed in must really be the JSON kind; a property
    // tree container here would be undefined behaviour.
    return sjson::write(*static_cast<LogContainerJsonImpl&>(*container).mpValue);
}

std::shared_ptr<LogContainer> jsonContainer(const std::string& text) {
    auto container = std::make_shared<LogContainerJsonImpl>();
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After bad text the failure is recorded with that text and the
    // test goes on with the container.
    EXPECT_TRUE(sjson::read(text, *container->mpValue)) << text;
    return container;
}

// The threshold of 3 is inclusive: a drop of exactly 3 counts. Smaller steps add up against a
// reference that stays put. In climb, 101 and 102 are under 3 above 100, and then 104 adds the
// full 4; measured from 102 it would have added nothing.
TEST(MoveCalculator, ThresholdCalculators) {
    const Series ascent = {{0, 100}, {1, 102}, {2, 104}, {3, 101}, {4, 106}};
    const Series climb = {{0, 100}, {10, 101}, {20, 102}, {30, 104}};
    const Series fall = {{0, 104}, {10, 103}, {20, 102}, {30, 100}};
    // The climb from 100 to 102 stays below the threshold and 99 then cancels it, so timing starts
    // again at 20. At 40 the value 103 is 4 above 99, which gives 20 s.
    const Series dither = {{0, 100}, {10, 102}, {20, 99}, {30, 101}, {40, 103}};
    const struct {
        const char* name;
        std::shared_ptr<MoveCalculator> calculator;
        Series series;
        // Height gained or lost for the two plain move calculators, seconds for the two duration
        // ones.
        double total;
    } cases[] = {
        // 104 adds 4 above 100; 101 moves the reference down without adding; 106 adds 5.
        {"ascent", std::make_shared<IncMoveCalculator>(3.0), ascent, 9},
        // 104 to 101 is a 3 m descent.
        {"descent within a climb", std::make_shared<DecMoveCalculator>(3.0), ascent, 3},
        {"descent", std::make_shared<DecMoveCalculator>(3.0), fall, 4},
        {"small steps", std::make_shared<IncMoveCalculator>(3.0), climb, 4},
        {"ascent time", std::make_shared<IncDurationMoveCalculator>(3.0), climb, 30},
        {"descent time", std::make_shared<DecDurationMoveCalculator>(3.0), fall, 30},
        {"descent time of a climb", std::make_shared<DecDurationMoveCalculator>(3.0), climb, 0},
        // A fall drops the pending climb: only 20 to 40 counts.
        {"ascent time after a dip", std::make_shared<IncDurationMoveCalculator>(3.0), dither, 20},
        // Out-of-order times are ignored.
        {"ascent time backwards",
         std::make_shared<IncDurationMoveCalculator>(3.0),
         {{10, 100}, {5, 200}, {20, 104}},
         10},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(run(*c.calculator, c.series), c.total) << c.name;
        // Processed means that values were seen, not that the total is above zero: the descent
        // time of a climb is 0 and still counts as processed.
        EXPECT_TRUE(c.calculator->isProcessed()) << c.name;
        // A reset keeps the threshold: the same series gives the same total again.
        c.calculator->reset();
        EXPECT_FALSE(c.calculator->isProcessed()) << c.name;
        EXPECT_DOUBLE_EQ(c.calculator->getValue(), 0) << c.name;
        EXPECT_DOUBLE_EQ(run(*c.calculator, c.series), c.total) << c.name;
    }
}

// The pause falls while the climb is pending, since 101 is only 1 above the start. The threshold
// is met at 104, and the 20 s elapsed lose the 6 s from 10 to 16, leaving 14.
TEST(MoveCalculator, PauseIsTakenOffPendingAscentTime) {
    IncDurationMoveCalculator calculator(3.0);
    calculator.processValue(100, 0);
    calculator.processValue(101, 10);
    calculator.processPause(10, 16);
    calculator.processValue(104, 20);
    EXPECT_DOUBLE_EQ(calculator.getValue(), 14);
}

// Neighbouring values are averaged and weighted by the time between them. With the pause, 60 s at
// 10 and 10 s at 45 give 1050 / 70 = 15. A late value such as -50 leaves the average alone but
// still moves the minimum. A single value spans no time, so it is its own average.
TEST(MoveCalculator, TimeWeightedAverage) {
    const struct {
        const char* name;
        Series series;
        std::pair<double, double> pause;  // after the second value, when not empty
        double avg, max, min;
    } cases[] = {
        {"trapezoids", {{0, 10}, {10, 20}, {30, 20}}, {}, (15 * 10 + 20 * 20) / 30.0, 20, 10},
        // The segment from 60 to 100 weighs 10 s, not 40 s.
        {"pause", {{0, 10}, {60, 10}, {100, 80}}, {60, 90}, 15, 80, 10},
        // The second value at the same time carries no weight but counts for the extremes.
        {"same time", {{0, 10}, {10, 20}, {10, 100}}, {}, 15, 100, 10},
        {"backwards", {{0, 10}, {10, 20}, {5, -50}}, {}, 15, 20, -50},
        {"one value", {{7, 42}}, {}, 42, 42, 42},
    };
    for (const auto& c : cases) {
        AggrMoveCalculator aggregate;
        for (size_t i = 0; i < c.series.size(); ++i) {
            aggregate.processValue(c.series[i].second, c.series[i].first);
            // Rows without a pause hold a zero pair, so an end above 0 marks a real one. It has to
            // be reported before the third value, because that value closes the segment the pause
            // shortens.
            if (i == 1 && c.pause.second > 0) aggregate.processPause(c.pause.first, c.pause.second);
        }
        EXPECT_TRUE(aggregate.isProcessed()) << c.name;
        EXPECT_DOUBLE_EQ(aggregate.getValue(), c.avg) << c.name;
        EXPECT_DOUBLE_EQ(aggregate.getMax(), c.max) << c.name;
        EXPECT_DOUBLE_EQ(aggregate.getMin(), c.min) << c.name;
    }
}

// Aggregates are written as an array with one object of Avg, Max and Min, other kinds as a plain
// value. Strokes are summed, not averaged: three values of 1 at the same time give 3 in all three
// fields.
TEST(WindowResource, WritesItsKeyInTheContainersForm) {
    const struct {
        const char* name;
        WindowResource::WindowResourceType type;
        Series series;
        const char* json;
    } cases[] = {
        {"empty aggregate",
         WindowResource::HR,
         {},
         R"({"HR":[{"Avg":null,"Max":null,"Min":null}]})"},
        {"empty number", WindowResource::Energy, {}, R"({"Energy":null})"},
        {"empty style", WindowResource::SwimmingStyle, {}, R"({"SwimmingStyle":null})"},
        {"aggregate",
         WindowResource::Speed,
         {{0, 2}, {10, 4}},
         R"({"Speed":[{"Avg":3,"Max":4,"Min":2}]})"},
        // The average ignores values before time 0, and processed follows the average.
        {"negative times",
         WindowResource::Altitude,
         {{-5, 10}, {-1, 20}},
         R"({"Altitude":[{"Avg":null,"Max":null,"Min":null}]})"},
        {"strokes",
         WindowResource::Strokes,
         {{0, 1}, {0, 1}, {0, 1}},
         R"({"Strokes":[{"Avg":3,"Max":3,"Min":3}]})"},
        {"ascent", WindowResource::Ascent, {{0, 100}, {1, 104}}, R"({"Ascent":4})"},
        {"duration takes no values", WindowResource::Duration, {{0, 100}}, R"({"Duration":null})"},
    };
    for (const auto& c : cases) {
        WindowResource resource(c.type);
        for (const auto& point : c.series) resource.processNewValue(point.second, point.first);
        auto container = std::make_shared<LogContainerJsonImpl>();
        std::shared_ptr<LogContainer> target = container;
        resource.addToContainer(target);
        EXPECT_EQ(jsonOf(target), c.json) << c.name;
    }
}

TEST(WindowResource, OverridesReplaceWhatWasCalculated) {
    auto target = std::make_shared<LogContainerJsonImpl>();
    std::shared_ptr<LogContainer> container = target;

    WindowResource hr(WindowResource::HR);
    hr.processNewValue(2, 0);
    hr.processNewValue(1, 10);
    EXPECT_DOUBLE_EQ(hr.getValue(), 1.5);
    // Only the average is overridden. Max 2 and Min 1 from the two samples remain in the JSON
    // expected below.
    hr.setValue(2.5);
    EXPECT_DOUBLE_EQ(hr.getValue(), 2.5);
    hr.addToContainer(container);

    WindowResource strokes(WindowResource::Strokes);
    // The arguments are minimum, maximum, average, in that order, as the expected Strokes entry
    // shows.
    strokes.setValues(10, 14, 12);
    strokes.addToContainer(container);

    WindowResource style(WindowResource::SwimmingStyle);
    style.setText("Breaststroke");
    style.addToContainer(container);

    WindowResource distance(WindowResource::Distance);
    // Reading an unset number gives 0, although an unset number is written to a container as null.
    EXPECT_DOUBLE_EQ(distance.getValue(), 0);
    distance.setValue(1500);
    distance.addToContainer(container);

    // Keys come out in alphabetical order, not in the order of the calls: Distance was added last
    // and stands first.
    EXPECT_EQ(jsonOf(container),
              R"({"Distance":1500,"HR":[{"Avg":2.5,"Max":2,"Min":1}],)"
              R"("Strokes":[{"Avg":12,"Max":14,"Min":10}],"SwimmingStyle":"Breaststroke"})");
}

// The same resources are written to the other container kind and read back through the
// LogContainer interface, so the aggregate must again be an array with one element.
TEST(WindowResource, PropertyTreeKind) {
    auto tree = std::make_shared<LogContainerPtreeImpl>();
    std::shared_ptr<LogContainer> container = tree;
    WindowResource speed(WindowResource::Speed);
    speed.processNewValue(2, 0);
    speed.processNewValue(4, 10);
    speed.addToContainer(container);
    WindowResource energy(WindowResource::Energy);
    energy.addToContainer(container);
    WindowResource duration(WindowResource::Duration);
    duration.setValue(61.5);
    duration.addToContainer(container);

    auto values = container->getArray("Speed")->getContainer(0);
    EXPECT_DOUBLE_EQ(values->getDouble("Avg"), 3);
    EXPECT_DOUBLE_EQ(values->getDouble("Max"), 4);
    EXPECT_DOUBLE_EQ(values->getDouble("Min"), 2);
    // Where the JSON form has null for a number without a value, the property tree reads back as
    // an empty string.
    EXPECT_EQ(container->getString("Energy"), "");
    EXPECT_DOUBLE_EQ(container->getDouble("Duration"), 61.5);
}

TEST(WindowResource, TakesOverridesFromAContainer) {
    // HR is a bare object here, while the output wraps it in an array. The other entries cover a
    // string for a number, an array of numbers for an aggregate and a text average. Temperature
    // stays null as a whole even though its Min is a number.
    const auto header = jsonContainer(
        R"({"ActivityId":3,"Distance":"far","Duration":600,"HR":{"Avg":2,"Max":3},)"
        R"("Speed":[1,2],"SwimmingStyle":"Drill","Temperature":{"Avg":"warm","Min":280}})");
    const struct {
        WindowResource::WindowResourceType type;
        const char* json;
    } cases[] = {
        {WindowResource::Duration, R"({"Duration":600})"},
        // Min stays the calculator's.
        {WindowResource::HR, R"({"HR":[{"Avg":2,"Max":3,"Min":1}]})"},
        {WindowResource::ActivityId, R"({"ActivityId":null})"},
        {WindowResource::SwimmingStyle, R"({"SwimmingStyle":null})"},
        // Values of another shape are skipped.
        {WindowResource::Distance, R"({"Distance":null})"},
        {WindowResource::Speed, R"({"Speed":[{"Avg":null,"Max":null,"Min":null}]})"},
        {WindowResource::Temperature, R"({"Temperature":[{"Avg":null,"Max":null,"Min":null}]})"},
        {WindowResource::Energy, R"({"Energy":null})"},
    };
    for (const auto& c : cases) {
        WindowResource resource(c.type);
        // Two samples of 1 give HR a calculated minimum that the header lacks, so the expected Min
        // of 1 can only come from the calculator, next to Avg 2 and Max 3 from the header.
        if (c.type == WindowResource::HR) {
            resource.processNewValue(1, 0);
            resource.processNewValue(1, 1);
        }
        resource.replaceValueFromContainer(header);
        std::shared_ptr<LogContainer> out = std::make_shared<LogContainerJsonImpl>();
        resource.addToContainer(out);
        // The resource type doubles as the index into the name table, so the two must keep the
        // same order for the failure label to be right.
        EXPECT_EQ(jsonOf(out), c.json) << WindowResource::windowResourceNames[c.type];
    }
}

}  // namespace
