/*
 * Checks the date helpers and the conversion of lists of records into lists of rows and back. The
 * list cases run a small adapter tree over XML given in the test, forward from records to rows or
 * in reverse from rows to records, and compare the resulting tree as lines of text. Reverse runs
 * may start from a target that already has records, because what is kept of them is part of the
 * result. Failures take two ways: property tree errors are logged, while an absent value is thrown
 * to the caller.
 */
#include "legacy/webservice/Converters.h"

#include "WebServiceTestSupport.h"
#include "legacy/webservice/NotFoundException.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace {

using namespace webservicetest;
using Lines = std::vector<std::string>;
using testsupport::LogCapture;

// Years from 1400 to 10000 are accepted, with the month as a number or an English name in upper,
// lower or mixed case. A blank may end the date but a "T" may not. The day must exist: 2000 and
// 10000 divide by 400 and have a 29 February, 1900 does not.
TEST(Converters, DatesToYears) {
    const struct {
        const char* text;
        int year;  // 0: fails
    } cases[] = {
        {"2014-05-06", 2014},
        {"2014/May/06", 2014},
        {"2014-05-06 10:00:00", 2014},
        {"2014.SEPTEMBER.1", 2014},
        {"2014,jun,30", 2014},
        {"2000-02-29", 2000},
        {"10000-02-29", 10000},
        {"1400-01-01", 1400},
        {"2014-05-06T10:00:00", 0},
        {"2014-02-30", 0},
        {"1900-02-29", 0},
        {"1399-01-01", 0},
        {"10001-01-01", 0},
        {"2014-13-01", 0},
        {"2014-Mai-06", 0},
        {"2014-05", 0},
        {"99999999999999999999-01-01", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        // Zero can mark a failure because the lowest accepted year is 1400.
        if (c.year) {
            EXPECT_EQ(Converters::dateToYear(c.text), c.year) << c.text;
        } else {
            EXPECT_THROW(Converters::dateToYear(c.text), std::exception) << c.text;
        }
    }
}

// A year outside 1400 to 10000 does not fail here, unlike in dateToYear, but gives the fixed date
// 1900-01-01.
TEST(Converters, YearsToDatesAndDateOnly) {
    const struct {
        uint16_t year;
        const char* date;
    } years[] = {{1400, "1400-01-01"}, {2014, "2014-01-01"},  {10000, "10000-01-01"},
                 {1399, "1900-01-01"}, {10001, "1900-01-01"}, {0, "1900-01-01"}};
    for (const auto& c : years) EXPECT_EQ(Converters::yearToDate(c.year), c.date) << c.year;

    // The text is cut at the "T", so one that starts with it leaves nothing, and one without it
    // comes back whole.
    const struct {
        const char* text;
        const char* date;
    } texts[] = {{"2014-05-06T10:00:00", "2014-05-06"},
                 {"2014-05-06", "2014-05-06"},
                 {"T10:00", ""},
                 {"", ""}};
    for (const auto& c : texts) EXPECT_EQ(Converters::dateOnly(c.text), c.date) << c.text;
}

// The rows under `path`, each as its values joined by blanks.
Lines rows(const ptree& tree, const std::string& path) {
    // Flattened leaves would lose where one row ends and the next begins, so the rows are kept
    // apart here. Only a value's own text is shown: a child that merely holds further children
    // appears as "samples=".
    Lines out;
    for (const auto& row : tree.get_child(path)) {
        std::string values;
        for (const auto& value : row.second)
            values += (values.empty() ? "" : " ") + value.first + "=" + value.second.data();
        out.push_back(row.first + ": " + values);
    }
    return out;
}

// Each record's samples.hr values form one row, limited to 150. Rows and their values are both
// named after the last step of the target, hence lap within lap.
const char kForward[] = R"(<tree format="2">
    <node key="laps.lap" target="stats.laps.lap" type="array" converter="listOfLists">
      <keyList item="samples.hr" type="uint8" max="150"/></node></tree>)";

// The row's position stands for the record's kind: row 0 belongs to "run" and row 1 to "rest",
// wherever those records stand in the source.
const char kMatched[] = R"(<tree format="2">
    <node key="laps.lap" target="stats.laps.lap" type="array" converter="listOfLists">
      <keyList item="hr" type="uint8"/>
      <fieldMatch name="kind"><field index="0" value="run"/><field index="1" value="rest"/>
      </fieldMatch></node></tree>)";

// 101.6 is rounded to 102 and 200 is cut to 150. The empty lap and the note give no row, so the
// second row comes from the last lap.
TEST(Converters, RecordsBecomeRows) {
    ptree result;
    adapterTree(kForward).convert(result, element(R"(<s><laps>
        <lap><samples><hr>100</hr><hr>101.6</hr><other>1</other></samples></lap>
        <lap/><note/><lap><samples><hr>200</hr></samples></lap></laps></s>)"),
                                  false, "");
    EXPECT_EQ(rows(result, "stats.laps.lap"), (Lines{"lap: lap=100 lap=102", "lap: lap=150"}));

    // The rows follow the field indexes, not the source: "run" comes first although "rest" is read
    // first. Of two "run" records the first one counts, and the value 3 is dropped.
    ptree matched;
    adapterTree(kMatched).convert(matched, element(R"(<s><laps>
        <lap><kind>rest</kind><hr>1</hr></lap><lap><kind>run</kind><hr>2</hr></lap>
        <lap><kind>run</kind><hr>3</hr></lap></laps></s>)"),
                                  false, "");
    EXPECT_EQ(rows(matched, "stats.laps.lap"), (Lines{"lap: lap=2", "lap: lap=1"}));

    // Without a "rest" record its row is left out rather than written empty.
    ptree onlyRun;
    adapterTree(kMatched).convert(
        onlyRun, element("<s><laps><lap><kind>run</kind><hr>2</hr></lap></laps></s>"), false, "");
    EXPECT_EQ(rows(onlyRun, "stats.laps.lap"), (Lines{"lap: lap=2"}));
}

TEST(Converters, RowsBecomeRecords) {
    // Rows named lap under stats.laps.lap, each holding values named lap.
    const char* source = R"(<s><stats><laps><lap><lap><lap>5</lap><lap>5.5</lap></lap>
        <lap><lap>6</lap></lap></lap></laps></stats></s>)";

    // The existing "run" record is found by its kind and keeps x, while its old hr 9 gives way to
    // 5 and 5.5. No "rest" record exists, so one is made with its kind filled in. In reverse,
    // uint8 does not round 5.5.
    ptree matched = element("<t><laps><lap><kind>run</kind><hr>9</hr><x>1</x></lap></laps></t>");
    adapterTree(kMatched).convert(matched, element(source), true, "");
    EXPECT_EQ(rows(matched, "laps"),
              (Lines{"lap: kind=run x=1 hr=5 hr=5.5", "lap: kind=rest hr=6"}));

    // Without a field match nothing of the old record survives: the value 9 is gone and each row
    // makes a record of its own.
    ptree plain = element("<t><laps><lap><samples><hr>9</hr></samples></lap></laps></t>");
    adapterTree(kForward).convert(plain, element(source), true, "");
    EXPECT_EQ(rows(plain, "laps"), (Lines{"lap: samples=", "lap: samples="}));
    EXPECT_EQ(leaves(plain),
              (Lines{"laps.lap.samples.hr=5", "laps.lap.samples.hr=5.5", "laps.lap.samples.hr=6"}));
    // The leaves look the same whether the values share a record or not, so the records are
    // counted too.
    EXPECT_EQ(plain.get_child("laps").count("lap"), 2u);
}

TEST(Converters, PropertyTreeErrorsAreLoggedAndEndTheNode) {
    LogCapture log;
    ptree result;
    adapterTree(kForward).convert(
        result,
        element("<s><stats><laps><lap><lap><lap>5</lap></lap><lap><lap>five</lap></lap>"
                "</lap></laps></stats></s>"),
        true, "p");
    // The first row is finished before "five" fails. The second record already has its samples
    // node but no value, and it stays in the result that way.
    EXPECT_EQ(leaves(result), (Lines{"laps.lap.samples.hr=5", "laps.lap.samples="}));
    // The expected text stops before the type's name, which differs between compilers.
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "[p] TreeAdapter: listOfLists conversion (laps.lap <- stats.laps.lap) "
                        "failed with exception: conversion of data to type"),
              1u);

    adapterTree(R"(<tree format="2"><node key="laps.lap" target="rows" type="array"
        converter="listOfLists"/></tree>)")
        .convert(result, element("<s><laps><lap/></laps></s>"), false, "p");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "[p] TreeAdapter: listOfLists conversion (laps.lap -> rows) failed with "
                        "exception: No such node (keyList)"),
              1u);
    // Two failures give two lines in total, so neither is reported twice.
    EXPECT_EQ(log.total(), 2u);
}

// An unreadable value without a default is not logged and skipped like the errors above; the
// exception passes through the list conversion and reaches the caller of convert.
TEST(Converters, AnAbsentValueLeavesTheConversion) {
    ptree result;
    EXPECT_THROW(
        adapterTree(kForward).convert(
            result, element("<s><laps><lap><samples><hr>x</hr></samples></lap></laps></s>"), false,
            ""),
        NotFoundException);
}

}  // namespace
