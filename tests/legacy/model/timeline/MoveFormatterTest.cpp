/*
 * Feeds small logs through MoveFormatter and compares the timeline form that results. A log's
 * Header and Samples become Summary.Samples and Data.Samples, in place in the container handed to
 * the formatter. The second constructor argument chooses between plain conversion and the windowed
 * mode, which first repairs the samples and adds windows to the summary. Most tests go from text
 * through json() and formatted() to value() and then pick out parts with at(). The last tests call
 * the event split directly, for JSON and property-tree containers.
 */
#include "legacy/model/timeline/MoveFormatter.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "platform/json/JsonText.h"

namespace {

using namespace Vellum;
using modeltest::LogCapture;

// A text that does not parse is recorded as a test failure, but the container is still returned
// and the test runs on.
std::shared_ptr<LogContainerJsonImpl> json(const std::string& text) {
    auto container = std::make_shared<LogContainerJsonImpl>();
    EXPECT_TRUE(sjson::read(text, *container->mpValue)) << text;
    return container;
}

// Members come out sorted by name whatever their order in the input, and the expected texts in
// this file are written in that order.
std::string textOf(const LogContainerJsonImpl& container) {
    return sjson::write(*container.mpValue);
}

// The log after formatting, as JSON text.
std::string formatted(const std::string& log, bool fix, const std::string& name = "",
                      const std::string& hw = "") {
    // The formatter shares this container and changes it in place, so the result is read from the
    // same object afterwards. The serial `SN1` shows up in the output as the source `kelvor-SN1`.
    const auto container = json(log);
    MoveFormatter(container, fix, "SN1", name, hw, "").format();
    return textOf(*container);
}

sjson::Value value(const std::string& text) {
    sjson::Value out;
    EXPECT_TRUE(sjson::read(text, out)) << text;
    return out;
}

// Each path entry is one whole member name, so `kelvor/kfl` is a single step. The result refers
// into `root`, which must outlive it; that is why the tests keep the parsed move in a named
// variable.
const sjson::Value& at(const sjson::Value& root, std::initializer_list<const char*> path) {
    const sjson::Value* current = &root;
    for (const char* key : path) current = &current->getObject().at(key);
    return *current;
}

const sjson::Array& dataSamples(const sjson::Value& move) {
    return at(move, {"Data", "Samples"}).getArray();
}

const sjson::Array& summarySamples(const sjson::Value& move) {
    return at(move, {"Summary", "Samples"}).getArray();
}

// The header is the last summary sample, after those that carry windows. The log must have been
// converted, since back() needs a non-empty array.
const sjson::Value& header(const sjson::Value& move) {
    return at(summarySamples(move).back(), {"Attributes", "kelvor/kfl", "Header"});
}

// The start is the first sample's UTC, which also replaces the header's 12:00:00. Time is added to
// it and cut to milliseconds, not rounded: 12.3456 gives 12.345. SampleType and UTC vanish from
// the samples, R-R stands beside Sample instead of inside it, and the summary sample takes the
// time of the last data sample. Unknown top-level members such as Other stay where they are.
TEST(MoveFormatter, PlainConversionOfSamplesAndHeader) {
    LogCapture log;
    const std::string out = formatted(
        R"({"Header":{"ActivityType":3,"DateTime":"2019-03-01T12:00:00"},"Other":1,)"
        R"("Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z","HR":2},)"
        R"({"Time":12.3456,"HR":2.5,"SampleType":"periodic","UTC":"2019-03-01T10:00:12Z"},)"
        R"({"Time":13,"R-R":{"IBI":[800]}}]})",
        false);
    EXPECT_EQ(
        out,
        R"({"Data":{"Samples":[)"
        R"({"Attributes":{"kelvor/kfl":{"Sample":{"HR":2}}},"Source":"kelvor-SN1","TimeISO8601":"2019-03-01T10:00:00.000+00:00"},)"
        R"({"Attributes":{"kelvor/kfl":{"Sample":{"HR":2.5}}},"Source":"kelvor-SN1","TimeISO8601":"2019-03-01T10:00:12.345+00:00"},)"
        R"({"Attributes":{"kelvor/kfl":{"R-R":{"IBI":[800]}}},"Source":"kelvor-SN1","TimeISO8601":"2019-03-01T10:00:13.000+00:00"}]},)"
        R"("Other":1,"Summary":{"Samples":[)"
        R"({"Attributes":{"kelvor/kfl":{"Header":{"ActivityType":3,"DateTime":"2019-03-01T10:00:00.000+00:00"}}},)"
        R"("Source":"kelvor-SN1","TimeISO8601":"2019-03-01T10:00:13.000+00:00"}]}})");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, ""), 0u);
}

TEST(MoveFormatter, OnlyAHeaderTimeTakesTheHostOffset) {
    // The zone is fixed because the expected offset would otherwise depend on the machine running
    // the test. Helsinki is at +03:00 in July.
    modeltest::ZoneGuard zone("Europe/Helsinki");
    const sjson::Value move =
        value(formatted(R"({"Header":{"ActivityType":3,"DateTime":"2019-07-01T10:00:00Z"},)"
                        R"("Samples":[{"Time":1.5,"HR":2}]})",
                        false));
    // The clock digits of the header time are kept and the host's offset is put behind them. The
    // sample at Time 1.5 follows from the same start.
    EXPECT_EQ(at(header(move), {"DateTime"}).getStr(), "2019-07-01T10:00:00.000+03:00");
    EXPECT_EQ(at(dataSamples(move)[0], {"TimeISO8601"}).getStr(), "2019-07-01T10:00:01.500+03:00");

    // A sample's UTC wins over the header and keeps the zone at UTC.
    const sjson::Value utc =
        value(formatted(R"({"Header":{"ActivityType":3,"DateTime":"2019-07-01T13:00:00"},)"
                        R"("Samples":[{"Time":1,"UTC":"2019-07-01T10:00:01Z"}]})",
                        false));
    EXPECT_EQ(at(header(utc), {"DateTime"}).getStr(), "2019-07-01T10:00:01.000+00:00");
}

TEST(MoveFormatter, DiveModeGivesTheDivingActivity) {
    const struct {
        const char* diving;
        int activity;
    } cases[] = {
        {R"("Diving":{"DiveMode":"Free"})", 52},
        {R"("Diving":{"DiveMode":"Air"})", 51},
        {R"("Diving":{"DiveMode":7})", 51},
        {R"("Diving":{})", 51},
        {R"("NotDiving":{})", 3},
    };
    // Any Diving block changes the activity: mode `Free` gives 52, while another mode, a mode that
    // is not text, or no mode at all gives 51. Without the block the header's own 3 remains.
    for (const auto& c : cases) {
        const sjson::Value move =
            value(formatted(std::string(R"({"Header":{"ActivityType":3,)") + c.diving +
                                R"(},"Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z"}]})",
                            false));
        EXPECT_EQ(at(header(move), {"ActivityType"}).getInt(), c.activity) << c.diving;
    }
}

TEST(MoveFormatter, PlainModeSplitsEventObjectsWindowedModeWrapsThem) {
    const std::string log =
        R"({"Header":{"ActivityType":3},"Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z"},)"
        R"({"Time":3,"Events":{"Lap":[{"Type":"Manual"},{"Type":"Distance"}],"Pause":{"State":true}}}]})";
    // In plain mode each event gets an object of its own, and a list under one name is taken
    // apart, so two laps and a pause make three entries.
    const sjson::Value plain = value(formatted(log, false));
    EXPECT_EQ(sjson::write(at(dataSamples(plain)[1], {"Attributes", "kelvor/kfl", "Sample"})),
              R"({"Events":[{"Lap":{"Type":"Manual"}},{"Lap":{"Type":"Distance"}},)"
              R"({"Pause":{"State":true}}]})");

    // In windowed mode the whole event object becomes the single entry of an array, lists
    // included. The sample sits at index 2 instead of 1 because the repair put a start mark in
    // front.
    const sjson::Value windowed = value(formatted(log, true));
    EXPECT_EQ(sjson::write(at(dataSamples(windowed)[2], {"Attributes", "kelvor/kfl", "Sample"})),
              R"({"Events":[{"Lap":[{"Type":"Manual"},{"Type":"Distance"}],)"
              R"("Pause":{"State":true}}]})");
}

// A windowed move with repairs: a missing start mark, an outdated field name, contradicting
// header values and a missing average temperature.
const char* const kRepairedMove =
    R"({"Header":{"ActivityType":3,"Duration":0,"Distance":0,"HR":{"Min":2,"Max":1.5},)"
    R"("Cadence":{"Avg":1,"Max":2},"Temperature":{"Max":300,"Min":290}},)"
    R"("Samples":[{"Time":5,"UTC":"2019-03-01T10:00:05Z","BikePower":250,"Temperature":290,"Distance":10},)"
    R"({"Time":10,"Temperature":300,"Distance":20},)"
    R"({"Time":20,"Events":{"Pause":{"State":true}}},)"
    R"({"Time":30,"Events":{"Pause":{"State":false}}},)"
    R"({"Time":40,"Distance":40},)"
    R"({"Time":50,"Events":{"Pause":{"State":true}}}]})";

TEST(MoveFormatter, RepairsAndStartStopLaps) {
    LogCapture log;
    const sjson::Value move = value(formatted(kRepairedMove, true, "Watch", "HW1"));
    const sjson::Array& data = dataSamples(move);
    // Six samples came in and the repair inserted one at the front, so each original sample is
    // found one index later.
    ASSERT_EQ(data.size(), 7u);
    // Dropping the first 11 characters, `2019-03-01T`, leaves the clock time and the offset.
    const auto sample = [&data](size_t i) {
        return sjson::write(at(data[i], {"Attributes", "kelvor/kfl", "Sample"})) + " " +
               at(data[i], {"TimeISO8601"}).getStr().substr(11);
    };
    // The inserted start pause became the start lap, the last pause the stop lap.
    EXPECT_EQ(sample(0), R"({"Events":[{"Lap":{"Type":"Start"}}]} 10:00:05.000+00:00)");
    // BikePower has been renamed to Power. The time is the start 10:00:05 plus this sample's Time
    // of 5.
    EXPECT_EQ(sample(1), R"({"Distance":10,"Power":250,"Temperature":290} 10:00:10.000+00:00)");
    // A pause in the middle of the move stays a pause; only the first and the last one turn into
    // laps.
    EXPECT_EQ(sample(3), R"({"Events":[{"Pause":{"State":true}}]} 10:00:25.000+00:00)");
    EXPECT_EQ(sample(4), R"({"Events":[{"Pause":{"State":false}}]} 10:00:35.000+00:00)");
    EXPECT_EQ(sample(6), R"({"Events":[{"Lap":{"Type":"Stop"}}]} 10:00:55.000+00:00)");

    const sjson::Value& head = header(move);
    // HR is dropped because its Min of 2 lies above its Max of 1.5. Cadence, with an Avg of 1
    // below a Max of 2, is consistent and stays.
    EXPECT_EQ(head.getObject().count("HR"), 0u);
    EXPECT_EQ(sjson::write(at(head, {"Cadence"})), R"({"Avg":1,"Max":2})");
    // The header had Min and Max but no Avg, so it is taken from the samples: (290 + 300) / 2 =
    // 295.
    EXPECT_DOUBLE_EQ(at(head, {"Temperature", "Avg"}).getReal(), 295);
    // The log brought no device, so this block is built from the constructor arguments.
    EXPECT_EQ(sjson::write(at(head, {"Device"})),
              R"({"Info":{"HW":"HW1"},"Name":"Watch","SerialNumber":"SN1"})");

    // The move window opened at the inserted pause carries the header's activity.
    const sjson::Array& summary = summarySamples(move);
    // One sample carries the window, and the last one is the header.
    ASSERT_EQ(summary.size(), 2u);
    const sjson::Value& window =
        at(summary[0], {"Attributes", "kelvor/kfl", "Windows"}).getArray()[0];
    EXPECT_EQ(at(window, {"Type"}).getStr(), "Move");
    EXPECT_EQ(at(window, {"ActivityId"}).getInt(), 3);
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, ""), 0u);
}

TEST(MoveFormatter, WindowsKnowTheMovesActivity) {
    // A triathlon's unnamed leg is kept apart from a real activity only when the windows know
    // that the move is a triathlon.
    const sjson::Value move = value(formatted(
        R"({"Header":{"ActivityType":19,"Duration":0,"Distance":0},"Samples":[)"
        R"({"Time":0,"UTC":"2019-03-01T10:00:00Z","Events":{"Pause":{"State":false}}},)"
        R"({"Time":5,"Events":{"Activity":{"ActivityType":3,"Type":"Not Specified Sport"}}},)"
        R"({"Time":10,"Distance":20}]})",
        true));
    // Collecting the windows in one string checks their number, order and ids in a single
    // comparison.
    std::string ids;
    for (const sjson::Value& sample : summarySamples(move)) {
        const auto& attributes = at(sample, {"Attributes", "kelvor/kfl"}).getObject();
        // The header sample has no windows and is passed over.
        if (!attributes.count("Windows")) continue;
        const sjson::Value& window = attributes.at("Windows").getArray()[0];
        ids += at(window, {"Type"}).getStr() + "=" + sjson::write(at(window, {"ActivityId"})) + " ";
    }
    // The leg says ActivityType 3 but its sport is unspecified, so its window gets 99 here, while
    // the move keeps the header's 19.
    EXPECT_EQ(ids, "Move=19 Activity=99 ");
}

TEST(MoveFormatter, TemperatureAverageOnlyWhenMissingAndMeasured) {
    const struct {
        const char* header;
        const char* sample;
        const char* temperature;
    } cases[] = {
        {R"({"ActivityType":3,"Temperature":{"Avg":280}})", R"("Temperature":290)",
         R"({"Avg":280})"},
        {R"({"ActivityType":3})", R"("Temperature":290)", R"({"Avg":290})"},
        {R"({"ActivityType":3})", R"("HR":2)", "none"},
        // Event samples carry no measurement.
        {R"({"ActivityType":3})", R"("Temperature":290,"Events":{"Bookmark":{}})", "none"},
    };
    // An Avg already in the header wins over the samples: 280 stays although 290 was measured.
    // Otherwise it is computed, and the member is left out when no sample counts, which the table
    // writes as `none`.
    for (const auto& c : cases) {
        const sjson::Value move = value(formatted(
            std::string(R"({"Header":)") + c.header +
                R"(,"Samples":[{"Time":1,"UTC":"2019-03-01T10:00:01Z",)" + c.sample + "}]}",
            true));
        const auto& members = header(move).getObject();
        const auto found = members.find("Temperature");
        EXPECT_EQ(found == members.end() ? "none" : sjson::write(found->second), c.temperature)
            << c.header << c.sample;
    }
}

TEST(MoveFormatter, PoolLengthsOfASwimmingMove) {
    const struct {
        int activity;
        const char* pool;
        const char* lengths;
    } cases[] = {
        {6, R"("PoolLength":25)", "60"},
        {3, R"("PoolLength":25)", "none"},
        {6, R"("PoolLength":0)", "none"},
    };
    // The count is Distance over PoolLength, 1500 / 25 = 60. It is written only for the swimming
    // activity 6 and only for a pool length above zero, which would otherwise be a division by
    // zero.
    for (const auto& c : cases) {
        const sjson::Value move = value(formatted(
            R"({"Header":{"ActivityType":)" + std::to_string(c.activity) + R"(,"Distance":1500,)" +
                c.pool + R"(},"Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z"}]})",
            true));
        const auto& members = header(move).getObject();
        const auto found = members.find("PoolLengths");
        EXPECT_EQ(found == members.end() ? "none" : sjson::write(found->second), c.lengths)
            << c.activity << c.pool;
    }
}

TEST(MoveFormatter, DeviceBlockReplacesTheHeaderDevice) {
    const sjson::Value move = value(
        formatted(R"({"Header":{"ActivityType":3,"Device":{"Name":"Old"}},"Device":{"Name":"New"},)"
                  R"("Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z"}]})",
                  false));
    // The top-level block takes the place of the header's device and is removed from the top
    // level. The constructor's serial is not added to it here.
    EXPECT_EQ(sjson::write(at(header(move), {"Device"})), R"({"Name":"New"})");
    EXPECT_EQ(move.getObject().count("Device"), 0u);
}

TEST(MoveFormatter, WithoutTimestampTheLogStaysAsItCame) {
    for (bool fix : {false, true}) {
        LogCapture log;
        const std::string in = R"({"Header":{"ActivityType":3},"Samples":[{"Time":1,"HR":2}]})";
        const sjson::Value out = value(formatted(in, fix));
        EXPECT_EQ(out.getObject().count("Data"), 0u);
        EXPECT_EQ(out.getObject().count("Samples"), 1u);
        // Exact equality is expected in plain mode only, because the windowed mode may already
        // have repaired the samples before the missing time is noticed.
        if (!fix) {
            EXPECT_EQ(sjson::write(out), sjson::write(value(in)));
        }
        // The message must appear exactly once per run.
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                            "MoveFormatter::convertToTimelineFormat: No valid "
                            "timestamp could be found."),
                  1u);
    }
}

TEST(MoveFormatter, AStartTimeOfAnotherShapeLeavesTheLogUnconverted) {
    // These times are present but malformed, which is reported differently from a missing one. The
    // second has the length of a valid time and differs only in its space for the T, the third has
    // a dot without digits, and the fourth a one-digit month.
    for (const char* utc : {"0-21$39100-T0:00:00Z", "2019-03-01 10:00:00Z", "2019-03-01T10:00:00.Z",
                            "2019-3-01T10:00:00Z"}) {
        LogCapture log;
        const std::string in =
            std::string(R"({"Header":{"ActivityType":3},"Samples":[{"Time":1,"UTC":")") + utc +
            R"("}]})";
        EXPECT_EQ(formatted(in, false), sjson::write(value(in))) << utc;
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "MoveFormatter::convertToTimelineFormat: Error: invalid start time"))
            << utc;
    }
}

TEST(MoveFormatter, SampleWithoutTimeLeavesTheWholeLogUnconverted) {
    // The third sample lacks Time. The two before it could be converted, yet nothing of them may
    // show in the result: the conversion takes place as a whole or not at all.
    const std::string in =
        R"({"Header":{"ActivityType":3,"DateTime":"2019-03-01T12:00:00"},)"
        R"("Samples":[{"Time":0,"UTC":"2019-03-01T10:00:00Z","HR":2},{"Time":1,"Events":{"Lap":{"Type":"Manual"}}},)"
        R"({"HR":3},{"Time":3,"HR":2}]})";
    {
        LogCapture log;
        EXPECT_EQ(formatted(in, false), sjson::write(value(in)));
        EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                            "MoveFormatter::convertToTimelineFormat: Error: "
                            "Couldn't find the object with key Time"),
                  1u);
    }
    // With repairs the repaired samples stay, but nothing of the conversion.
    const sjson::Value fixed = value(formatted(in, true));
    // The header keeps its original time; a conversion would have replaced it with the UTC start
    // of 10:00:00.
    EXPECT_EQ(at(fixed, {"Header", "DateTime"}).getStr(), "2019-03-01T12:00:00");
    // Four samples came in, and the repair added the start mark.
    EXPECT_EQ(at(fixed, {"Samples"}).getArray().size(), 5u);
    // This is the second input sample, moved back by the inserted one. Its Events is still a bare
    // object, so the wrapping into an array has not reached the log either.
    EXPECT_EQ(sjson::write(at(fixed, {"Samples"}).getArray()[2]),
              R"({"Events":{"Lap":{"Type":"Manual"}},"Time":1})");
    EXPECT_EQ(fixed.getObject().count("Data"), 0u);
    EXPECT_EQ(fixed.getObject().count("Summary"), 0u);
}

TEST(MoveFormatter, PropertyTreeLogConvertsAlike) {
    const std::string in =
        R"({"Header":{"ActivityType":"3","Duration":"0","Distance":"0"},)"
        R"("Samples":[{"Time":"5","UTC":"2019-03-01T10:00:05Z","BikePower":"250","Distance":"10"},)"
        R"({"Time":"10","Events":{"Lap":{"Type":"Manual"}}},{"Time":"20","Distance":"30"}]})";
    // A property tree stores each value as text, so the numbers are quoted in the input and have
    // to be converted when read.
    std::istringstream text(in);
    auto tree = std::make_shared<LogContainerPtreeImpl>();
    boost::property_tree::read_json(text, *tree->mpTree);
    LogCapture log;
    MoveFormatter(tree, true, "SN2", "", "", "").format();
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, ""), 0u);

    const auto data = tree->getArray("Data.Samples");
    ASSERT_EQ(data->size(), 4u);
    // List elements have an empty name in a property tree. The double dot in the path steps
    // through that empty name into the first event.
    EXPECT_EQ(data->getContainer(0)->getString("Attributes.kelvor/kfl.Sample.Events..Lap.Type"),
              "Start");
    EXPECT_EQ(data->getContainer(1)->getDouble("Attributes.kelvor/kfl.Sample.Power"), 250);
    // The start 10:00:05 plus Time 20 gives 10:00:25.
    EXPECT_EQ(data->getContainer(3)->getString("TimeISO8601"), "2019-03-01T10:00:25.000+00:00");
    const auto summary = tree->getArray("Summary.Samples");
    // Two laps split by the manual lap, the move, and the header.
    ASSERT_EQ(summary->size(), 4u);
    const auto head = summary->getContainer(3);
    EXPECT_EQ(head->getString("Attributes.kelvor/kfl.Header.DateTime"),
              "2019-03-01T10:00:05.000+00:00");
    // The header came with a Duration of 0, which is filled in as 20, the Time of the last sample.
    EXPECT_EQ(head->getDouble("Attributes.kelvor/kfl.Header.Duration"), 20);
    // The old blocks are moved into the new form, not kept beside it.
    EXPECT_FALSE(tree->hasProperty("Samples"));
    EXPECT_FALSE(tree->hasProperty("Header"));
}

// The split of a sample's event members as it was first written: each member reached by its
// index through the container interface. The formatter's single walk must give the same.
void splitByIndex(LogContainer& sample) {
    if (!sample.hasContainer("Events")) return;
    const auto events = sample.getContainer("Events");
    const auto kind = sample.getContainerType();
    // A property tree has no array type, so a list is recognised by the empty name of its first
    // child. An empty list therefore looks like an empty object there, whereas the JSON kind can
    // tell them apart.
    const auto isList = [](LogContainer& value) {
        if (auto* json = dynamic_cast<LogContainerJsonImpl*>(&value))
            return json->mpValue->type() == sjson::Value::Type::Array;
        auto& tree = *dynamic_cast<LogContainerPtreeImpl&>(value).mpTree;
        return !tree.empty() && tree.front().first.empty();
    };
    if (auto* json = dynamic_cast<LogContainerJsonImpl*>(events.get()))
        if (json->mpValue->type() != sjson::Value::Type::Object) return;
    // Events that already form a list need no split and are left alone, so a second run changes
    // nothing.
    if (isList(*events)) return;
    const auto list = newLogArray(kind);
    try {
        std::string name;
        // The walk ends when getContainer returns null for an index past the last member; `name`
        // receives the member's name on the way.
        for (size_t i = 0; const auto child = events->getContainer(i, name); ++i) {
            const auto one = newLogContainer(kind);
            if (isList(*child)) {
                // Each list item becomes an entry under the same name, so `"Lap":[a,b]` gives two
                // Lap entries and an empty list gives none.
                const auto items = events->getArray(i, name);
                for (size_t j = 0; j < items->size(); ++j) {
                    // The same container is filled again for each item, so it has to be emptied
                    // first, and the list must hold its contents rather than the pointer.
                    one->clear();
                    one->setContainer(name, items->getContainer(j));
                    list->push_back(one.get(), "");
                }
            } else {
                one->setContainer(name, child);
                list->push_back(one.get(), "");
            }
        }
    } catch (const std::exception&) {
        return;  // the sample stays as it came
    }
    // The sample is touched only here, after the loop has finished, so a member that throws
    // halfway leaves it unchanged.
    sample.setArray("Events", list);
}

std::string treeText(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    // The last argument turns pretty printing off, which gives compact text for the comparison.
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

TEST(MoveFormatter, EventMembersSplitAsByIndexInBothKinds) {
    LogCapture log;
    std::string many = "{";
    // 7 and 40 share no factor, so i * 7 % 40 yields 40 different names out of order: E0, E7, E14
    // and so on. Every third member is a list of two, the others are single objects.
    for (int i = 0; i < 40; ++i)
        many += (i ? "," : "") + std::string("\"E") + std::to_string(i * 7 % 40) +
                (i % 3 ? "\":{\"N\":1}" : "\":[{\"N\":2},{\"N\":3}]");
    many += "}";
    // The shapes cover empty and nested lists, a name with a dot that must not be read as a path,
    // nulls, scalars, and events that are empty or already a list.
    const char* const shapes[] = {
        R"({"Lap":[{"Type":"Manual"},{"Type":"Distance"}],"Pause":{"State":true}})",
        R"({"A":[],"B":{},"C":[[1,2],{"X":1}],"D":{"E":[{"F":1}]}})",
        R"({"Dotted.Name":{"X":1},"Lap":[{"Type":"A"}]})",
        R"({"Null":null,"Lap":{"Type":"A"}})",
        R"({"Lap":{"Type":"A"},"Scalar":5})",  // a member that is no object: the split fails
        R"({"Lap":["text"]})",
        R"({})",
        R"([{"Lap":{}}])",
    };
    std::vector<std::string> inputs(std::begin(shapes), std::end(shapes));
    inputs.push_back(many);
    for (const std::string& events : inputs) {
        SCOPED_TRACE(events);
        const std::string sample = R"({"Time":1,"Events":)" + events + "}";
        // The text is parsed twice so that neither split works on what the other has changed.
        const auto walked = json(sample);
        const auto indexed = json(sample);
        // The formatter's own log is an empty object, since fixEventStructure works on the sample
        // passed to it.
        MoveFormatter formatter(json("{}"), false, "SN", "", "", "");
        formatter.fixEventStructure(walked);
        splitByIndex(*indexed);
        EXPECT_EQ(textOf(*walked), textOf(*indexed));

        // A property tree holds no nulls and no scalars beside objects in the same way, and
        // may repeat a name: the same comparison over the tree read from the text.
        std::istringstream text(sample);
        auto tree = std::make_shared<LogContainerPtreeImpl>();
        boost::property_tree::read_json(text, *tree->mpTree);
        // add_child appends even when the name exists, so the tree may now hold Lap twice, and the
        // split has to keep both.
        tree->mpTree->get_child("Events").add_child("Lap", boost::property_tree::ptree("again"));
        // The copy is taken before the formatter runs, so both splits start from the same tree.
        auto treeIndexed = std::make_shared<LogContainerPtreeImpl>();
        *treeIndexed->mpTree = *tree->mpTree;
        formatter.fixEventStructure(tree);
        splitByIndex(*treeIndexed);
        EXPECT_EQ(treeText(*tree->mpTree), treeText(*treeIndexed->mpTree));
    }
}

TEST(MoveFormatter, EventMembersAreWalkedOnce) {
    // A dive computer's sample with 20,000 event members, in the JSON kind of the logbook's
    // road and in the property-tree kind: each member is visited once.
    constexpr int kMembers = 20000;
    std::string events = "{";
    // Adding 100000 gives every name six digits, so sorting by name matches the numeric order and
    // the first and last entries can be foretold: M100000 and M119999.
    for (int i = 0; i < kMembers; ++i)
        events += (i ? ",\"M" : "\"M") + std::to_string(100000 + i) + "\":{\"N\":" +
                  std::to_string(i) + "}";
    events += "}";
    const std::string sample = R"({"Time":1,"Events":)" + events + "}";

    const auto walked = json(sample);
    MoveFormatter formatter(json("{}"), false, "SN", "", "", "");
    formatter.fixEventStructure(walked);
    // Counting visits shows a walk that starts over for each index without relying on run time,
    // which varies between machines.
    EXPECT_EQ(formatter.eventMembersVisited(), static_cast<std::uint64_t>(kMembers));
    const sjson::Array& list = walked->mpValue->getObject().at("Events").getArray();
    ASSERT_EQ(list.size(), static_cast<size_t>(kMembers));
    EXPECT_EQ(sjson::write(list[0]), R"({"M100000":{"N":0}})");
    EXPECT_EQ(sjson::write(list[kMembers - 1]), R"({"M119999":{"N":19999}})");

    std::istringstream text(sample);
    auto tree = std::make_shared<LogContainerPtreeImpl>();
    boost::property_tree::read_json(text, *tree->mpTree);
    // A formatter of its own keeps the visits of the JSON run out of this count.
    MoveFormatter treeFormatter(tree, false, "SN", "", "", "");
    treeFormatter.fixEventStructure(tree);
    EXPECT_EQ(treeFormatter.eventMembersVisited(), static_cast<std::uint64_t>(kMembers));
    // No member is a list, so each one gives exactly one entry.
    EXPECT_EQ(tree->getArray("Events")->size(), static_cast<size_t>(kMembers));
}

}  // namespace
