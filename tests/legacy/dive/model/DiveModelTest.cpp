/*
 * Pins down the value types of the dive model: a bounded text, a sampled series, and the profile
 * that gathers samples, header and record lists. The cases dwell on the edges, since a caller may
 * index past the end or ask for a time after the last sample and still needs a defined answer. An
 * index past the end gives 0 from a series and null from a record list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy/dive/model/DiveComputer.h"
#include "legacy/dive/model/DiveParameter.h"
#include "legacy/dive/model/DiveProfile.h"

using Kelvor::DiveComputer;
using Kelvor::DiveParameter;
using Kelvor::DiveProfile;

TEST(PersonalInfo, KeepsAtMost39CharactersAndEndsAtAnErasedByte) {
    struct Case {
        std::string source;
        std::string text;
    };
    const std::string fifty(50, 'x');
    // The literal is split after \xff because a hex escape takes every hex digit that follows, so
    // the c and d would join it. A limit of 39 leaves the last of 40 bytes for the terminating
    // zero.
    const Case cases[] = {
        {fifty, fifty.substr(0, 39)},
        {std::string("ab\xff"
                     "cd"),
         "ab"},
        {std::string(40, '\xff'), ""},
        {"", ""},
        {"Diver", "Diver"},
    };
    for (const Case& c : cases) {
        const DiveComputer::PersonalInfo info(c.source.c_str());
        EXPECT_EQ(c.text, std::string(info.text)) << c.source;
        // Zeros behind the text, so the record written is defined.
        for (unsigned i = static_cast<unsigned>(c.text.size()); i < 40; ++i)
            EXPECT_EQ('\0', info.text[i]) << c.source << " at " << i;
    }
    // A null source is accepted and gives an empty text.
    EXPECT_EQ('\0', DiveComputer::PersonalInfo(nullptr).text[0]);
}

TEST(DiveParameter, InterpolatesBetweenSamples) {
    DiveParameter parameter(1.0);
    parameter.push_back(10);
    parameter.push_back(20);
    parameter.setSampleRate(4);
    struct Case {
        unsigned t;
        double value;
    };
    // With a sample every 4 time units, time 2 gives 10 + (20 - 10) * 2 / 4 = 15. Time 4 is the
    // second sample itself, and time 9 holds its value because nothing follows.
    for (const Case& c : {Case{0, 10}, Case{2, 15}, Case{3, 17.5}, Case{4, 20}, Case{9, 20}})
        EXPECT_DOUBLE_EQ(c.value, parameter.atTime(c.t)) << c.t;

    // A rate of 0 counts as 1.
    parameter.setSampleRate(0);
    EXPECT_DOUBLE_EQ(20, parameter.atTime(1));
    EXPECT_DOUBLE_EQ(20, parameter.atTime(7));

    EXPECT_DOUBLE_EQ(0, DiveParameter(1.0).atTime(5));
}

TEST(DiveParameter, AppliesItsFactorAndAnswersZeroPastTheEnd) {
    DiveParameter depth(0.3048);
    EXPECT_FALSE(depth.isActive());
    depth.push_back(100);
    depth.setActive();
    EXPECT_TRUE(depth.isActive());
    EXPECT_EQ(1u, depth.size());
    EXPECT_DOUBLE_EQ(30.48, depth.at(0));
    EXPECT_DOUBLE_EQ(0, depth.at(1));
    // The series keeps raw values and applies the factor when read: the 100 pushed earlier now
    // reads as 200, no longer 30.48.
    depth.setConversionFactor(2.0);
    EXPECT_DOUBLE_EQ(200, depth.at(0));

    // A copy is a value of its own.
    DiveParameter copy = depth;
    depth.clear();
    EXPECT_EQ(0u, depth.size());
    EXPECT_DOUBLE_EQ(0, depth.at(0));
    EXPECT_EQ(1u, copy.size());
    EXPECT_DOUBLE_EQ(200, copy.at(0));
}

TEST(DiveProfile, ANewProfileHoldsDefaultsAndEmptyLists) {
    const DiveProfile profile(0.3048, 1.0, 1.0);
    ASSERT_EQ(11u, profile.header.mixtures.mixtures.size());
    for (const DiveProfile::Mixture& m : profile.header.mixtures.mixtures) {
        EXPECT_EQ(0, m.state);
        EXPECT_EQ(21, m.oxygen);
        EXPECT_EQ(0, m.helium);
        EXPECT_EQ(14, m.po2);
        EXPECT_EQ(0, m.reserved);
    }
    EXPECT_EQ(0, profile.header.maxDepth);
    EXPECT_EQ(0, profile.header.surfaceTime);
    EXPECT_EQ(0, profile.header.startTime.year);
    EXPECT_EQ(0u, profile.depth.size());
    EXPECT_EQ(0u, profile.gasRecords.size());
    EXPECT_EQ(0u, profile.bookMarks.size());
    EXPECT_EQ(0u, profile.stateRecords.size());
}

TEST(DiveProfile, ListsAnswerNullPastTheirEnd) {
    DiveProfile profile(0.3048, 1.0, 1.0);
    Kelvor::BookMarkRecord mark;
    mark.number = 1;
    mark.value = -1.0;
    mark.time = 30;
    profile.bookMarks.push_back(mark);
    profile.alarmRecords.push_back({3, 60});
    ASSERT_EQ(1u, profile.bookMarks.size());
    // Stops the test on null, because the next line dereferences the pointer.
    ASSERT_NE(nullptr, profile.bookMarks.at(0));
    EXPECT_EQ(30, profile.bookMarks.at(0)->time);
    EXPECT_EQ(nullptr, profile.bookMarks.at(1));
    EXPECT_EQ(3, profile.alarmRecords.at(0)->type);
    EXPECT_EQ(nullptr, profile.gasRecords.at(0));

    // Copies keep their own records.
    const DiveProfile copy = profile;
    profile.bookMarks.push_back(mark);
    EXPECT_EQ(1u, copy.bookMarks.size());
}
