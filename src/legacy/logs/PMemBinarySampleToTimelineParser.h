#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "legacy/logs/PMemExerciseParser.h"

namespace sjson {
class Value;
}

namespace Vellum {
class LogContainerJsonImpl;
}

namespace Logging {

// Decodes a timeline sample kept as its record bytes once more. The caller restores the
// decoder state the record depends on (time base, descriptors, GPS base) before each record.
class PMemBinarySampleToTimelineParser : public PMemExerciseParser {
public:
    using SampleCallback = std::function<void(const sjson::Value&)>;

    explicit PMemBinarySampleToTimelineParser(const boost::property_tree::ptree& logDefinition);

    // `record` from its block id on; each sample it yields, rewritten for the timeline, goes
    // to `callback`.
    void processSampleBuffer(const std::vector<std::uint8_t>& record,
                             const SampleCallback& callback);
    // The periodic descriptors for the next record and where their fields end; the caller
    // keeps both while its records are read.
    void useDescriptorSet(const DescriptorSet& set, const FieldEnds& ends);

    using PMemExerciseParser::newSample;
    void newSample(const std::shared_ptr<Vellum::LogContainer>& sample, const std::uint8_t* data,
                   unsigned length) override;
    void newSample(double time, const std::shared_ptr<Vellum::LogContainer>& sample,
                   const std::uint8_t* data, unsigned length) override;
    // A second decoding records no corrections and touches no buffer.
    void altitudeCorrection(double, std::int16_t, std::int16_t) override {}
    void deletePreviousSwimEventAtDistance(const std::string&, double,
                                           const std::string&) override {}

private:
    SampleCallback mSampleCallback;
};

// A decoded sample in timeline form: events as a one-element array, a custom mode id as text,
// a classification vector as objects, `Power` for `BikePower`, no `Time`, `UTC` or
// `SampleType`.
void processSampleJson(Vellum::LogContainerJsonImpl& sample);

}  // namespace Logging
