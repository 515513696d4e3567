/*
 * Checks the move schema through MoveValidator, one sample at a time through
 * TimelineSampleValidator, and the loading of schemas through ValidatorBase. The helpers sample()
 * and move() build JSON text around the part under test, and value() parses it. Validation returns
 * a verdict and fills a list of errors with paths, in which equal errors are condensed. Logging
 * that list up to a maximum is a separate step, which one overload of validate() takes by itself.
 */
#include "legacy/model/timeline/MoveValidator.h"

#include <gtest/gtest.h>

#include <valijson/validation_results.hpp>

#include <string>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "legacy/model/timeline/TimelineSampleValidator.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace {

using namespace Vellum;
using modeltest::LogCapture;
using Errors = std::vector<ValidatorBase::ValidationError>;

sjson::Value value(const std::string& text) {
    sjson::Value out;
    EXPECT_TRUE(sjson::read(text, out)) << text;
    return out;
}

// `kfl` must be complete JSON text, as it is pasted in unquoted. The default time carries an
// offset, without which a sample is rejected.
std::string sample(const std::string& kfl,
                   const std::string& time = "2019-03-01T10:00:00.000+02:00") {
    return R"({"Source":"kelvor-1","TimeISO8601":")" + time + R"(","Attributes":{"kelvor/kfl":)" +
           kfl + "}}";
}

// `extra` lands inside the outer object right after Samples, so it has to start with a comma.
std::string move(const std::vector<std::string>& samples, const std::string& extra = "") {
    std::string text = R"({"Samples":[)";
    for (size_t i = 0; i < samples.size(); ++i) text += (i ? "," : "") + samples[i];
    return text + "]" + extra + "}";
}

// ActivityType and a DateTime with an offset are enough for a valid header; the table below shows
// that leaving out the DateTime or its offset makes it invalid.
const std::string kHeader =
    sample(R"({"Header":{"ActivityType":3,"DateTime":"2019-03-01T10:00:00.000+02:00"}})");

TEST(MoveValidator, WhatAMoveMayHold) {
    const struct {
        std::string move;
        bool valid;
    } cases[] = {
        {move({}), true},
        {move({}, R"(,"Extra":1)"), false},
        {"[]", false},
        {move({kHeader, sample(R"({"Sample":{"HR":2,"Power":null,"Events":[{"Bookmark":{}}]}})")}),
         true},
        {move({sample(R"({"Sample":{"Events":[{"Lap":{}}]}})")}), false},
        {move({sample(R"({"Sample":{"Events":[{"Lap":{"Type":"Manual"}}]}})")}), true},
        {move({sample(R"({"Sample":{"Events":[{"Unheard":{}}]}})")}), false},
        {move({sample(R"({"R-R":{"IBI":[800,810]}})")}), true},
        {move({sample(R"({"R-R":{"IBI":[800.5]}})")}), false},
        {move({sample(R"({"Sample":{"HR":"2"}})")}), false},
        {move({sample(R"({"Sample":{}})", "2019-03-01T10:00:00.000")}), false},
        {move({sample(R"({"Header":{"ActivityType":3}})")}), false},
        {move({sample(R"({"Header":{"ActivityType":3,"DateTime":"2019-03-01T10:00:00.000"}})")}),
         false},
        {move({sample(
             R"({"Header":{"ActivityType":100,"DateTime":"2019-03-01T10:00:00.000+02:00"}})")}),
         false},
        {move({sample(R"({"Windows":[{"Type":"Lap"}]})")}), true},
        {move({sample(R"({"Unknown":{}})")}), false},
    };
    MoveValidator validator;
    // A validator without a schema rejects everything, so the invalid cases would pass for the
    // wrong reason if this were not checked first.
    ASSERT_TRUE(validator.isReady());
    for (const auto& c : cases) {
        Errors errors;
        EXPECT_EQ(validator.validate(value(c.move), errors), c.valid) << c.move;
        // The list of errors must agree with the verdict: empty for a valid move and filled for an
        // invalid one.
        EXPECT_EQ(errors.empty(), c.valid) << c.move;
    }
}

TEST(MoveValidator, AnOutOfRangeValueIsOneLineAtItsOwnPlace) {
    MoveValidator validator;
    Errors errors;
    EXPECT_FALSE(validator.validate(value(move({sample(R"({"Sample":{"HR":5}})")})), errors));
    // One bad value gives a single error at the value itself, with none added for the objects
    // around it.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, "[Samples][0][Attributes][kelvor/kfl][Sample][HR]");

    // The same error in three samples is counted on the line of the first.
    errors.clear();
    // The bad sample stands at indexes 1, 3 and 4. The path names the first of them, and the
    // message counts the other 2.
    const std::string bad = sample(R"({"Sample":{"HR":5}})");
    EXPECT_FALSE(validator.validate(
        value(move({kHeader, bad, sample(R"({"Sample":{}})"), bad, bad})), errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, "[Samples][1][Attributes][kelvor/kfl][Sample][HR]");
    const std::string suffix = " (other 2 occurences)";
    // If the message were shorter than the suffix, the unsigned subtraction below would wrap
    // around and substr would throw.
    ASSERT_GT(errors[0].message.size(), suffix.size());
    EXPECT_EQ(errors[0].message.substr(errors[0].message.size() - suffix.size()), suffix);
}

TEST(MoveValidator, DataAndSummaryAreCheckedEachAsAMove) {
    MoveValidator validator;
    const std::string bad = move({sample(R"({"Sample":{"Cadence":20}})")});
    Errors errors;
    EXPECT_FALSE(validator.validate(
        value(R"({"Summary":)" + bad + R"(,"Data":)" + bad + R"(,"Other":1})"), errors));
    // Data is reported before Summary although the text has them the other way round. The unknown
    // member Other adds no error at this level, unlike an extra member inside a move.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].path, "[Data][Samples][0][Attributes][kelvor/kfl][Sample][Cadence]");
    EXPECT_EQ(errors[1].path, "[Summary][Samples][0][Attributes][kelvor/kfl][Sample][Cadence]");

    errors.clear();
    // Data alone is enough; a missing Summary is no error.
    EXPECT_TRUE(validator.validate(value(R"({"Data":)" + move({kHeader}) + "}"), errors));
    EXPECT_TRUE(errors.empty());
}

TEST(MoveValidator, LoggedErrorsStopAtTheMaximum) {
    // The closing line appears as soon as the maximum of 50 is reached, even when exactly 50
    // errors exist and none is left out. With 51, P50 is not logged.
    const struct {
        size_t errors;
        bool closingLine;
    } cases[] = {{49, false}, {50, true}, {51, true}};
    MoveValidator validator;
    for (const auto& c : cases) {
        LogCapture log;
        Errors errors;
        for (size_t i = 0; i < c.errors; ++i)
            errors.push_back({"[P" + std::to_string(i) + "]", "message " + std::to_string(i)});
        validator.logErrors(errors, 50);
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Move validation errors: \n[P0]\nmessage 0\n\n"), 1u);
        EXPECT_EQ(log.has(LOG_LEVEL_ERROR, "[P49]\nmessage 49\n\n"), c.errors >= 50);
        EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "[P50]"));
        EXPECT_EQ(log.has(LOG_LEVEL_ERROR, "\n\nMaximum number of reported errors reached\n"),
                  c.closingLine)
            << c.errors;
    }
    // A maximum of zero or an empty list logs nothing at all, not even the heading.
    LogCapture log;
    validator.logErrors({{"[P]", "m"}}, 0);
    validator.logErrors({}, 50);
    EXPECT_EQ(log.total(), 0u);
}

TEST(MoveValidator, ValidateWithMaximumLogsTheCondensedErrors) {
    LogCapture log;
    MoveValidator validator;
    // Given a number instead of a list, validate() logs the errors itself, up to that maximum.
    EXPECT_FALSE(validator.validate(value(move({sample(R"({"Sample":{"HR":5}})")})), 50));
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "[Samples][0][Attributes][kelvor/kfl][Sample][HR]\n"), 1u);
    EXPECT_TRUE(validator.validate(value(move({})), 50));
}

TEST(ValidatorBase, ASchemaThatDoesNotLoadFailsEveryValidation) {
    // Loading can fail in two stages: the first text is not JSON, while the second parses but is
    // no schema, because `type` cannot be a number.
    const struct {
        const char* schema;
        const char* line;
    } cases[] = {
        {"{", "ValidatorBase::loadSchema: Failed to parse schema"},
        {R"({"type":5})", "ValidatorBase::populateSchema: Failed to populate schema"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ValidatorBase validator(c.schema);
        EXPECT_FALSE(validator.isReady());
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR, c.line), 1u) << c.schema;
        valijson::ValidationResults results;
        // Without a usable schema the answer is false for any value, so a broken schema cannot
        // pass for a successful check.
        EXPECT_FALSE(validator.validate(value("{}"), results));
    }
}

TEST(TimelineSampleValidator, ErrorsOfAllSamplesAreReportedAtTheEnd) {
    LogCapture log;
    TimelineSampleValidator validator;
    // Before any sample has been checked the result is positive.
    EXPECT_TRUE(validator.result(50));
    EXPECT_TRUE(validator.validate(value(sample(R"({"Sample":{"HR":2}})"))));
    EXPECT_FALSE(validator.validate(value(sample(R"({"Sample":{"HR":5}})"))));
    EXPECT_FALSE(validator.validate(value(sample(R"({"Sample":{"HR":6}})"))));
    // Errors are only collected while samples are checked; result() is what logs them.
    EXPECT_EQ(log.total(), 0u);
    EXPECT_FALSE(validator.result(50));
    // Samples checked one by one share one path: the newer error takes the older one's place.
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "[Attributes][kelvor/kfl][Sample][HR]\n"), 1u);
    // The later error replaced the earlier one instead of being counted with it, so there is no
    // suffix with a number of repeats.
    EXPECT_FALSE(log.has(LOG_LEVEL_ERROR, "occurences"));
}

}  // namespace
