/*
 * Feeds hand-built binary records to an exercise parser and reads back the log it produces. A test
 * calls makeParser first, because feeding and reading both dereference `parser`. Records from
 * periodicAt and episodic then pass through feed, and count, sample and last look at the parser's
 * own log. The test parameter picks the container implementation behind that log.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <string>

#include "ExerciseRecords.h"
#include "core/common/DateTime.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "support/LogCapture.h"

namespace testsupport {

// An exercise parser over a log of either kind, fed with episodic records. Periodic records
// carry only `Time` (u32 ms) and, at offset 4, `RuleOutput2` (u16).
class EpisodicParserTest : public ::testing::TestWithParam<Vellum::LogContainer::ContainerType> {
protected:
    // Ids 1 and 2 must match the descriptors periodicAt sends. The episodic section exists but is
    // empty; a test can pass its own tree to makeParser.
    static boost::property_tree::ptree definition() {
        boost::property_tree::ptree d;
        boost::property_tree::ptree periodic;
        periodic.add_child("sample", sampleDefinition(1, "Time", "uint32", {{"unit", "ms"}}));
        periodic.add_child("sample", sampleDefinition(2, "RuleOutput2", "uint16"));
        d.add_child("training.periodic", periodic);
        d.add_child("training.episodic", boost::property_tree::ptree());
        return d;
    }

    std::shared_ptr<Vellum::LogContainer> newContainer() const {
        if (GetParam() == Vellum::LogContainer::JSON)
            return std::make_shared<Vellum::LogContainerJsonImpl>();
        return std::make_shared<Vellum::LogContainerPtreeImpl>();
    }

    // The returned reference lasts until the next call, which destroys the parser it refers to.
    Logging::PMemExerciseParser& makeParser(bool timeline = false,
                                            const boost::property_tree::ptree& d = definition()) {
        parser = std::make_unique<Logging::PMemExerciseParser>(d, newContainer(), false, timeline,
                                                               "dev");
        return *parser;
    }

    void feed(const Bytes& record) {
        parser->processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    }
    void episodic(std::uint32_t timeMs, std::uint8_t id, const Bytes& data) {
        feed(episodicBlock(timeMs, id, data));
    }
    // A periodic sample at `timeMs` that sets the time base of later episodic records.
    void periodicAt(std::uint32_t timeMs, std::uint16_t ruleOutput = 0) {
        // Descriptors go in once, before the first periodic block, and must match the widths
        // written below: periodicAt(1000, 7) yields the fields E8 03 00 00 07 00.
        if (!described) feed(descriptorBlock({{1, 0, 4}, {2, 4, 2}}));
        described = true;
        Bytes fields;
        putLE(fields, timeMs, 4);
        putLE(fields, ruleOutput, 2);
        feed(periodicBlock(fields));
    }

    // A log that has no `Samples` yet counts as zero.
    size_t count() const {
        auto log = parser->getLog();
        return log->hasProperty("Samples") ? log->getArray("Samples")->size() : 0;
    }
    std::shared_ptr<Vellum::LogContainer> sample(size_t i) const {
        return parser->getLog()->getArray("Samples")->getContainer(i);
    }
    // Needs at least one sample: at count() 0 the index wraps to the largest size_t.
    std::shared_ptr<Vellum::LogContainer> last() const { return sample(count() - 1); }

    // Declared before `parser`, so it is destroyed after it.
    LogCapture capture;
    std::unique_ptr<Logging::PMemExerciseParser> parser;
    // Whether periodicAt has fed the descriptor block; makeParser leaves it unchanged.
    bool described = false;
};

}  // namespace testsupport
