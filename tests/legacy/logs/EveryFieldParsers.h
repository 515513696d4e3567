#pragma once

#include <cstdint>
#include <numeric>

#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"

namespace testsupport {

// Every field of a set, repeats and fields that change nothing among them: the parser's walk
// over these is the walk over the whole set that skips the fields past the record's end.
inline Logging::PMemExerciseParser::FieldEnds everyField(
    const Logging::PMemExerciseParser::DescriptorSet& set) {
    Logging::PMemExerciseParser::FieldEnds fields;
    fields.inOrder.resize(set.size());
    std::iota(fields.inOrder.begin(), fields.inOrder.end(), 0u);
    const auto end = [&set](std::uint32_t place) {
        return std::uint32_t{set[place].first.offset} + set[place].first.size;
    };
    fields.places = fields.inOrder;
    std::stable_sort(fields.places.begin(), fields.places.end(),
                     [&end](std::uint32_t a, std::uint32_t b) { return end(a) < end(b); });
    for (const std::uint32_t place : fields.places) fields.ends.push_back(end(place));
    return fields;
}

// The parsers reading periodic records by every field of their sets: the reference.
class EveryFieldExerciseParser : public Logging::PMemExerciseParser {
public:
    using PMemExerciseParser::PMemExerciseParser;

    void processDataBuffer(const void* data, unsigned length) override {
        PMemExerciseParser::processDataBuffer(data, length);
        if (length == 0 || static_cast<const std::uint8_t*>(data)[0] != 0) return;
        mEvery = everyField(mDescriptors);
        mPeriodicEnds = &mEvery;
    }

private:
    FieldEnds mEvery;
};

class EveryFieldTimelineParser : public Logging::PMemToTimelineParser {
public:
    using PMemToTimelineParser::PMemToTimelineParser;

    void processDataBuffer(const void* data, unsigned length) override {
        PMemToTimelineParser::processDataBuffer(data, length);
        for (; mDone < mDescriptorSets.size(); ++mDone)
            mDescriptorSetEnds[mDone] = everyField(mDescriptorSets[mDone]);
        if (length == 0 || static_cast<const std::uint8_t*>(data)[0] != 0) return;
        mEvery = everyField(mDescriptors);
        mPeriodicEnds = &mEvery;
    }

private:
    FieldEnds mEvery;
    std::size_t mDone = 0;
};

}  // namespace testsupport
