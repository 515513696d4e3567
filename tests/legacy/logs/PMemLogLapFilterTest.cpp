/*
 * Checks which lap samples the lap filter removes from a log around its last stop or activity
 * change. Each case is a list of short texts: filter() turns them into samples, runs the filter on
 * a log holding them, and returns the texts of those left, in order. A case thus compares two
 * plain lists, for both container kinds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/logs/PMemLogLapFilter.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

using Vellum::LogContainer;

namespace {

// A sample as text: "lap@100" a manual lap, "dist@100" a distance lap, "stop@102" a type-30
// pause, "pause@102" a type-1 pause, "act@102" an activity change.
struct Case {
    const char* name;
    std::vector<std::string> samples;
    std::vector<std::string> kept;
};

class LapFilterTest : public ::testing::TestWithParam<LogContainer::ContainerType> {
protected:
    std::shared_ptr<LogContainer> container() const {
        if (GetParam() == LogContainer::JSON)
            return std::make_shared<Vellum::LogContainerJsonImpl>();
        return std::make_shared<Vellum::LogContainerPtreeImpl>();
    }

    // Builds a new log on each call, so cases cannot affect one another.
    std::vector<std::string> filter(const std::vector<std::string>& samples) const {
        auto log = container();
        std::shared_ptr<Vellum::LogArray> array;
        if (GetParam() == LogContainer::JSON)
            array = std::make_shared<Vellum::LogArrayJsonImpl>();
        else
            array = std::make_shared<Vellum::LogArrayPtreeImpl>();
        for (const std::string& text : samples) {
            const auto at = text.find('@');
            const std::string kind = text.substr(0, at);
            auto s = container();
            s->setDouble("Time", std::stod(text.substr(at + 1)));
            // The original text travels with the sample and identifies it afterwards.
            s->setString("Tag", text);
            if (kind == "lap") s->setString("Events.Lap.Type", "Manual");
            if (kind == "dist") s->setString("Events.Lap.Type", "Distance");
            if (kind == "stop") s->setUint("Events.Pause.Type", 30);
            if (kind == "pause") s->setUint("Events.Pause.Type", 1);
            if (kind == "act") s->setUint("Events.Activity", 3);
            array->push_back(s.get(), "Sample");
        }
        // The array is filled before it is handed over, so the result does not depend on whether
        // setArray copies it.
        log->setArray("Samples", array);
        Logging::PMemLogLapFilter lapFilter(log);
        lapFilter.process();
        std::vector<std::string> kept;
        auto result = log->getArray("Samples");
        for (size_t i = 0; i < result->size(); ++i)
            kept.push_back(result->getContainer(i)->getString("Tag"));
        return kept;
    }
};

TEST_P(LapFilterTest, Table) {
    // Before a stop, a lap 2 s away is removed and one 3 s away stays; before an activity change,
    // 1 s is removed and 2 s stays. Manual laps after the last stop go as well. When one has gone
    // that way, a lap shortly before the stop is kept, as with 101 and 103 around 102, unless an
    // activity change follows it closely.
    const Case cases[] = {
        {"lap just before the stop", {"lap@100", "stop@102"}, {"stop@102"}},
        {"lap well before the stop", {"lap@99", "stop@102"}, {"lap@99", "stop@102"}},
        {"lap after the last stop", {"stop@150", "lap@200"}, {"stop@150"}},
        {"only the last stop counts",
         {"stop@50", "lap@51", "stop@150", "lap@200"},
         {"stop@50", "lap@51", "stop@150"}},
        {"no stop: activity change",
         {"lap@10", "lap@98", "lap@99", "act@100"},
         {"lap@10", "lap@98", "act@100"}},
        {"second lap before the stop stays",
         {"lap@101", "stop@102", "lap@103"},
         {"lap@101", "stop@102"}},
        {"second lap goes with an activity change after it",
         {"lap@101", "act@102", "stop@102.5", "lap@103"},
         {"act@102", "stop@102.5"}},
        {"other lap types stay",
         {"dist@100", "stop@102", "dist@103"},
         {"dist@100", "stop@102", "dist@103"}},
        {"other pauses are no stop", {"lap@100", "pause@102"}, {"lap@100", "pause@102"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.kept, filter(c.samples)) << c.name;
}

TEST_P(LapFilterTest, ALogWithoutSamplesIsLeftAlone) {
    auto log = container();
    log->setString("header.DateTime", "x");
    Logging::PMemLogLapFilter filter(log);
    filter.process();
    // A size of one shows that the filter did not create an empty sample array.
    EXPECT_EQ(1u, log->size());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LapFilterTest,
                         ::testing::Values(LogContainer::JSON, LogContainer::PTREE));

}  // namespace
