#include "legacy/model/windows/WindowManager.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogModelKinds.h"
#include "legacy/model/windows/ReferenceWindowManager.h"
#include "platform/json/JsonText.h"

namespace {

using namespace Vellum;

std::shared_ptr<LogContainer> json(const std::string& text) {
    auto container = std::make_shared<LogContainerJsonImpl>();
    EXPECT_TRUE(sjson::read(text, *container->mpValue)) << text;
    return container;
}

std::string textOf(const std::shared_ptr<LogContainer>& container) {
    return sjson::write(*static_cast<LogContainerJsonImpl&>(*container).mpValue);
}

// A move fed through the manager as a recorder would: samples and events in time order.
class Move {
public:
    explicit Move(int moveActivity = 0) {
        manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "+03:00");
        manager.setMoveActivityType(moveActivity);
    }
    Move& sample(const std::string& members) {
        manager.processNewSample(json("{" + members + "}"));
        return *this;
    }
    Move& event(double time, const std::string& kind, const std::string& data,
                const std::string& extra = "") {
        std::ostringstream text;
        text << "{\"Time\":" << time << extra << ",\"Events\":[{\"" << kind << "\":" << data
             << "}]}";
        manager.processNewEvent(json(text.str()));
        return *this;
    }
    Move& start(double time = 0) { return event(time, "Pause", R"({"State":false})"); }
    Move& lap(double time, const std::string& type) {
        return event(time, "Lap", R"({"Type":")" + type + R"("})");
    }

    // The windows' JSON after the end of the move.
    std::string finish(double end,
                       const std::string& headerText = R"({"Distance":1,"Duration":1})") {
        header = json(headerText);
        manager.finalize(end, header);
        const auto windows = manager.getWindows(LogContainer::JSON, "SN1");
        return sjson::write(sjson::Value(*static_cast<LogArrayJsonImpl&>(*windows).mpArray));
    }

    // One line per window: its type, the time of its end and the chosen members.
    std::string summary(double end, std::initializer_list<const char*> keys,
                        const std::string& headerText = R"({"Distance":1,"Duration":1})") {
        sjson::Value all;
        EXPECT_TRUE(sjson::read(finish(end, headerText), all));
        std::string out;
        for (const auto& sample : all.getArray()) {
            const auto& window = sample.getObject()
                                     .at("Attributes")
                                     .getObject()
                                     .at("kelvor/kfl")
                                     .getObject()
                                     .at("Windows")
                                     .getArray()[0];
            const std::string& time = sample.getObject().at("TimeISO8601").getStr();
            out += window.getObject().at("Type").getStr() + "@" + time.substr(11, 12);
            for (const char* key : keys)
                out += std::string(" ") + key + "=" + sjson::write(window.getObject().at(key));
            out += "\n";
        }
        return out;
    }

    WindowManager manager;
    std::shared_ptr<LogContainer> header;
};

const char* const kOneLapMove =
    R"([{"Attributes":{"kelvor/kfl":{"Windows":[{"ActivityId":0,"Altitude":[{"Avg":null,"Max":null,"Min":null}],)"
    R"("Ascent":null,"AscentTime":null,"Cadence":[{"Avg":null,"Max":null,"Min":null}],"Descent":null,)"
    R"("DescentTime":null,"Distance":100,"DownhillGrade":[{"Avg":null,"Max":null,"Min":null}],)"
    R"("Duration":20,"Energy":null,"HR":[{"Avg":2.25,"Max":2.5,"Min":2}],)"
    R"("Power":[{"Avg":null,"Max":null,"Min":null}],"RecoveryTime":null,)"
    R"("Speed":[{"Avg":5,"Max":6,"Min":4}],"StrokeRate":[{"Avg":null,"Max":null,"Min":null}],)"
    R"("Strokes":[{"Avg":null,"Max":null,"Min":null}],"SwimmingStyle":null,)"
    R"("Swolf":[{"Avg":null,"Max":null,"Min":null}],"Temperature":[{"Avg":null,"Max":null,"Min":null}],)"
    R"("Type":"Lap","VerticalSpeed":[{"Avg":null,"Max":null,"Min":null}]}]}},)"
    R"("Source":"kelvor-SN1","TimeISO8601":"2015-06-01T10:00:20.000+03:00"},)";

TEST(WindowManager, OneManualLapGivesTwoLapWindowsAfterTheMoveFillsTheHeader) {
    modeltest::LogCapture log;
    Move move(3);
    move.start()
        .sample(R"("Time":10,"HR":2,"Distance":50,"Speed":4)")
        .sample(R"("Time":20,"HR":2.5,"Distance":100,"Speed":6)")
        .lap(20, "Manual")
        .sample(R"("Time":30,"HR":3,"Distance":150,"Speed":5)");
    const std::string text = move.finish(40, R"({"Distance":0,"Duration":0})");
    // The first lap in full; the move and the second lap end together, in creation order.
    EXPECT_EQ(text.substr(0, std::string(kOneLapMove).size()), kOneLapMove);
    sjson::Value all;
    ASSERT_TRUE(sjson::read(text, all));
    EXPECT_EQ(all.getArray().size(), 3u);

    Move again(3);
    again.start()
        .sample(R"("Time":10,"HR":2,"Distance":50,"Speed":4)")
        .sample(R"("Time":20,"HR":2.5,"Distance":100,"Speed":6)")
        .lap(20, "Manual")
        .sample(R"("Time":30,"HR":3,"Distance":150,"Speed":5)");
    EXPECT_EQ(again.summary(40, {"ActivityId", "Duration", "Distance", "Speed", "HR"},
                            R"({"Distance":0,"Duration":0})"),
              "Lap@10:00:20.000 ActivityId=0 Duration=20 Distance=100 "
              "Speed=[{\"Avg\":5,\"Max\":6,\"Min\":4}] HR=[{\"Avg\":2.25,\"Max\":2.5,\"Min\":2}]\n"
              "Move@10:00:40.000 ActivityId=3 Duration=40 Distance=150 "
              "Speed=[{\"Avg\":3.75,\"Max\":6,\"Min\":4}] HR=[{\"Avg\":2.5,\"Max\":3,\"Min\":2}]\n"
              "Lap@10:00:40.000 ActivityId=0 Duration=20 Distance=50 "
              "Speed=[{\"Avg\":2.5,\"Max\":5,\"Min\":5}] HR=[{\"Avg\":3,\"Max\":3,\"Min\":3}]\n");
    EXPECT_EQ(textOf(again.header), R"({"Distance":150,"Duration":40})");
    EXPECT_EQ(log.count(LOG_LEVEL_DEBUG,
                        "WindowManager::finalize: Update Duration in Header from 0 to 40.000000"),
              2u);
    EXPECT_EQ(log.count(LOG_LEVEL_DEBUG,
                        "WindowManager::finalize: Update Distance in Header from 0 to 150.000000"),
              2u);
}

TEST(WindowManager, WithoutManualLapsOnlyTheMoveIsOutput) {
    Move move;
    move.start().sample(R"("Time":10,"Distance":50)");
    EXPECT_EQ(move.summary(30, {"Duration", "Distance"}, R"({"Distance":0,"Duration":600})"),
              "Move@10:00:30.000 Duration=600 Distance=50\n");
    // The header keeps its own non-zero duration.
    EXPECT_EQ(textOf(move.header), R"({"Distance":50,"Duration":600})");
}

TEST(WindowManager, HeaderThatCannotBeCheckedIsLogged) {
    modeltest::LogCapture log;
    Move move;
    move.start();
    EXPECT_EQ(move.summary(30, {"Duration"}, R"({"Distance":0})"),
              "Move@10:00:30.000 Duration=30\n");
    EXPECT_EQ(log.count(LOG_LEVEL_DEBUG,
                        "WindowManager::finalize: Failed to check header: "
                        "'Couldn't find the object with key Duration'"),
              1u);
}

TEST(WindowManager, PausesReachEveryOpenWindow) {
    Move move;
    move.start(0).lap(5, "Manual");  // the first lap is closed before the pause
    move.event(10, "Pause", R"({"State":true})").event(25, "Pause", R"({"State":false})");
    move.lap(30, "Manual");
    EXPECT_EQ(move.summary(40, {"Duration"}),
              "Lap@10:00:05.000 Duration=5\n"
              "Lap@10:00:30.000 Duration=10\n"
              "Move@10:00:40.000 Duration=1\n"
              "Lap@10:00:40.000 Duration=10\n");
    EXPECT_DOUBLE_EQ(move.manager.windows().front().getPauseDuration(), 15);

    // Without a recorded pause start the pause runs from 0.
    Move unmatched;
    unmatched.start(0).lap(1, "Manual").event(8, "Pause", R"({"State":false})");
    EXPECT_EQ(unmatched.summary(20, {"Duration"}),
              "Lap@10:00:01.000 Duration=1\nMove@10:00:20.000 Duration=1\n"
              "Lap@10:00:20.000 Duration=11\n");
}

TEST(WindowManager, StartAndStopLaps) {
    modeltest::LogCapture log;
    Move move;
    move.lap(0, "Start");
    EXPECT_EQ(move.manager.windows().size(), 2u);
    move.lap(2, "Start");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "WindowManager::processNewEvent Move window created before Start-event"),
              1u);
    EXPECT_EQ(move.manager.windows().size(), 2u);
    move.sample(R"("Time":10,"Distance":80)").lap(40, "Stop");
    // Stop fixes the move's duration and distance; the window stays open.
    EXPECT_EQ(move.summary(60, {"Duration", "Distance"}, R"({"Distance":0,"Duration":0})"),
              "Move@10:01:00.000 Duration=40 Distance=80\n");
}

TEST(WindowManager, HeartRateFromRRIntervals) {
    Move move;
    move.start()
        .sample(R"("Time":10,"R-R":{"IBI":[800,800,800,800]})")  // four values: all at 7
        .sample(R"("Time":11,"HR":2)")
        .sample(R"("Time":15,"HR":2)")
        .lap(15, "Manual")
        // Locked at 75: three values go to t - 2, t - 1 and t, one value (77) to t.
        .sample(R"("Time":30,"R-R":{"IBI":[800,800,800]})")
        .sample(R"("Time":40,"R-R":{"IBI":[750]})")
        .lap(41, "Manual");
    EXPECT_EQ(move.summary(50, {"HR"}),
              "Lap@10:00:15.000 HR=[{\"Avg\":1.8125,\"Max\":2,\"Min\":1.25}]\n"
              "Lap@10:00:41.000 "
              "HR=[{\"Avg\":1.2638888888888888,\"Max\":1.2833333333333334,\"Min\":1.25}]\n"
              "Move@10:00:50.000 "
              "HR=[{\"Avg\":1.5391414141414141,\"Max\":2,\"Min\":1.25}]\n"
              "Lap@10:00:50.000 HR=[{\"Avg\":null,\"Max\":null,\"Min\":null}]\n");
}

TEST(WindowManager, OnlyPlausibleFilterOutputsBecomeHeartRate) {
    const struct {
        int ibi;
        const char* hr;
    } cases[] = {
        {1500, R"([{"Avg":null,"Max":null,"Min":null}])"},  // 40 beats per minute
        {1463,
         R"([{"Avg":0.68333333333333335,"Max":0.68333333333333335,"Min":0.68333333333333335}])"},
        {251, R"([{"Avg":3.9833333333333334,"Max":3.9833333333333334,"Min":3.9833333333333334}])"},
        {250, R"([{"Avg":null,"Max":null,"Min":null}])"},  // 240 beats per minute
    };
    for (const auto& c : cases) {
        Move move;
        const std::string ibi = std::to_string(c.ibi);
        move.start().sample(R"("Time":10,"R-R":{"IBI":[)" + ibi + "," + ibi + "," + ibi + "]}");
        EXPECT_EQ(move.summary(20, {"HR"}), std::string("Move@10:00:20.000 HR=") + c.hr + "\n")
            << c.ibi;
    }
}

TEST(WindowManager, SampleValuesAWindowTakes) {
    modeltest::LogCapture log;
    Move move;
    move.sample(R"("Time":0,"Cadence":1)")  // before the first window: reaches none
        .start()
        .sample(R"("Time":1,"Cadence":0,"Altitude":100,"Temperature":290)")
        .sample(R"("Time":2,"Cadence":1.5,"Altitude":104,"Power":200)")
        .sample(R"("Time":3,"Cadence":255,"Altitude":99,"VerticalSpeed":-1)")
        // An unreadable value ends the sample for each window: Altitude comes before Speed.
        .sample(R"("Time":4,"Altitude":"high","Speed":9)")
        .sample(R"("Time":"five","Speed":9)")
        .sample(R"("Speed":9)");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "MoveWindow::processNewSample: Error: "), 6u);
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Couldn't find the object with key Time"), 2u);
    EXPECT_EQ(move.summary(10, {"Cadence", "Ascent", "Descent", "Temperature", "Power",
                                "VerticalSpeed", "Speed"}),
              "Move@10:00:10.000 Cadence=[{\"Avg\":1.5,\"Max\":1.5,\"Min\":1.5}] Ascent=4 "
              "Descent=5 Temperature=[{\"Avg\":290,\"Max\":290,\"Min\":290}] "
              "Power=[{\"Avg\":200,\"Max\":200,\"Min\":200}] "
              "VerticalSpeed=[{\"Avg\":-1,\"Max\":-1,\"Min\":-1}] "
              // The speed of 9 was never read; the average is the header's distance by time.
              "Speed=[{\"Avg\":1,\"Max\":null,\"Min\":null}]\n");
}

TEST(WindowManager, SwimmingLapTakesFiguresFromClosedPoolLengths) {
    Move move;
    move.start(0)
        .event(0, "Activity", R"({"Type":"Swimming","ActivityType":6})")
        .event(0, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":0)");
    for (double t : {5, 10, 15}) move.event(t, "Swimming", R"({"Type":"Stroke"})");
    move.event(25, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":25)");
    for (double t : {30, 35, 40, 45}) move.event(t, "Swimming", R"({"Type":"Stroke"})");
    move.event(50, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":50)")
        .lap(60, "Manual")
        .lap(65, "Interval");
    // The pool length and the interval still open at the end, and the only automatic lap,
    // are not output.
    EXPECT_EQ(
        move.summary(
            70, {"ActivityId", "Duration", "Distance", "Speed", "Strokes", "StrokeRate", "Swolf"},
            R"({"Distance":50,"Duration":70})"),
        "PoolLength@10:00:25.000 ActivityId=6 Duration=25 Distance=25 "
        "Speed=[{\"Avg\":1,\"Max\":1,\"Min\":1}] Strokes=[{\"Avg\":3,\"Max\":3,\"Min\":3}] "
        "StrokeRate=[{\"Avg\":0.12,\"Max\":0.12,\"Min\":0.12}] "
        "Swolf=[{\"Avg\":28,\"Max\":28,\"Min\":28}]\n"
        "PoolLength@10:00:50.000 ActivityId=6 Duration=25 Distance=25 "
        "Speed=[{\"Avg\":1,\"Max\":1,\"Min\":1}] Strokes=[{\"Avg\":4,\"Max\":4,\"Min\":4}] "
        "StrokeRate=[{\"Avg\":0.16,\"Max\":0.16,\"Min\":0.16}] "
        "Swolf=[{\"Avg\":29,\"Max\":29,\"Min\":29}]\n"
        "Lap@10:01:00.000 ActivityId=6 Duration=60 Distance=50 "
        "Speed=[{\"Avg\":1,\"Max\":1,\"Min\":1}] "
        "Strokes=[{\"Avg\":3.5,\"Max\":4,\"Min\":3}] "
        "StrokeRate=[{\"Avg\":0.14000000000000001,\"Max\":0.16,\"Min\":0.12}] "
        "Swolf=[{\"Avg\":28.5,\"Max\":29,\"Min\":28}]\n"
        "Move@10:01:10.000 ActivityId=0 Duration=70 Distance=50 "
        "Speed=[{\"Avg\":0.7142857142857143,\"Max\":null,\"Min\":null}] "
        "Strokes=[{\"Avg\":7,\"Max\":7,\"Min\":7}] "
        "StrokeRate=[{\"Avg\":null,\"Max\":null,\"Min\":null}] "
        "Swolf=[{\"Avg\":null,\"Max\":null,\"Min\":null}]\n"
        "Activity@10:01:10.000 ActivityId=6 Duration=70 Distance=50 "
        "Speed=[{\"Avg\":1,\"Max\":1,\"Min\":1}] "
        "Strokes=[{\"Avg\":3.5,\"Max\":4,\"Min\":3}] "
        "StrokeRate=[{\"Avg\":0.14000000000000001,\"Max\":0.16,\"Min\":0.12}] "
        "Swolf=[{\"Avg\":28.5,\"Max\":29,\"Min\":28}]\n"
        "Lap@10:01:10.000 ActivityId=6 Duration=10 Distance=0 "
        "Speed=[{\"Avg\":null,\"Max\":null,\"Min\":null}] "
        "Strokes=[{\"Avg\":null,\"Max\":null,\"Min\":null}] "
        "StrokeRate=[{\"Avg\":null,\"Max\":null,\"Min\":null}] "
        "Swolf=[{\"Avg\":null,\"Max\":null,\"Min\":null}]\n");
}

TEST(WindowManager, ActivitiesAndTheUnnamedTriathlonLeg) {
    const struct {
        int moveActivity;
        const char* type;
        int activityType;
        const char* expected;
    } cases[] = {
        {19, "Not Specified Sport", 1, "Activity@10:00:30.000 ActivityId=99\n"},
        {19, "Run", 3, "Activity@10:00:30.000 ActivityId=3\n"},
        {3, "Not Specified Sport", 1, "Activity@10:00:30.000 ActivityId=1\n"},
    };
    for (const auto& c : cases) {
        Move move(c.moveActivity);
        move.event(10, "Activity",
                   std::string(R"({"Type":")") + c.type + R"(","ActivityType":)" +
                       std::to_string(c.activityType) + "}");
        EXPECT_EQ(move.summary(30, {"ActivityId"}), c.expected) << c.moveActivity << c.type;
    }

    modeltest::LogCapture log;
    Move broken;
    broken.event(10, "Activity", R"({"Type":"Run"})");
    // A number no activity id can be is as unreadable as a missing one.
    broken.event(11, "Activity", R"({"Type":"Run","ActivityType":6.7e15})");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR,
                        "WindowManager::processNewEvent Error while getting activity type"),
              2u);
    EXPECT_TRUE(broken.manager.windows().empty());
}

TEST(WindowManager, AutomaticLapsAndIntervals) {
    Move move;
    move.start(0)
        .sample(R"("Time":50,"Distance":500)")
        .event(100, "Lap", R"({"Type":"Distance","Duration":100,"Distance":1000})")
        .event(110, "Lap", R"({"Type":"Interval"})")
        .event(190, "Lap", R"({"Type":"High Interval","Duration":80,"Distance":700})")
        .event(200, "Lap", R"({"Type":"Distance","Duration":100,"Distance":1000})")
        .sample(R"("Time":220,"Distance":2300)");
    EXPECT_EQ(move.summary(250, {"Duration", "Distance"}),
              "Interval@10:03:10.000 Duration=80 Distance=700\n"
              "AutoLap@10:03:20.000 Duration=100 Distance=1000\n"
              "Move@10:04:10.000 Duration=1 Distance=1\n"
              "AutoLap@10:04:10.000 Duration=50 Distance=1300\n");
}

TEST(WindowManager, StyleChangeNamesTheLengthsAndClosesTheInterval) {
    Move move;
    move.start(0).event(0, "Activity", R"({"Type":"Swimming","ActivityType":6})");
    move.event(0, "Swimming", R"({"Type":"StyleChange","PrevPoolLengthStyle":"Other"})");
    move.event(0, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":0)")
        .event(20, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":25)")
        .event(40, "Swimming", R"({"Type":"Turn"})", R"(,"Distance":50)")
        .event(40, "Swimming", R"({"Type":"StyleChange","PrevPoolLengthStyle":"Breaststroke"})");
    EXPECT_EQ(move.summary(45, {"SwimmingStyle", "Duration", "Distance"}),
              "PoolLength@10:00:20.000 SwimmingStyle=\"Breaststroke\" Duration=20 Distance=25\n"
              // Closed by the same event: the older window first.
              "Interval@10:00:40.000 SwimmingStyle=\"Breaststroke\" Duration=40 Distance=50\n"
              "PoolLength@10:00:40.000 SwimmingStyle=\"Breaststroke\" Duration=20 Distance=25\n"
              "Move@10:00:45.000 SwimmingStyle=null Duration=1 Distance=1\n"
              "Activity@10:00:45.000 SwimmingStyle=null Duration=45 Distance=50\n");
}

TEST(WindowManager, ErrorsOutsideTheCaughtOnesReachTheCaller) {
    Move move;
    move.start(0);
    EXPECT_ANY_THROW(move.event(10, "Lap", R"({"Type":"Distance","Duration":100})"));
    EXPECT_ANY_THROW(move.manager.processNewSample(json(R"({"Distance":"far"})")));
    EXPECT_ANY_THROW(move.manager.processNewSample(json(R"({"Time":5,"R-R":{"IBI":[800,"x"]}})")));
    EXPECT_ANY_THROW(move.manager.processNewSample(json(R"({"Time":5,"R-R":{"IBI":7}})")));
    // What is not an R-R object is no R-R data.
    move.manager.processNewSample(json(R"({"Time":5,"R-R":[800]})"));
    EXPECT_ANY_THROW(
        move.manager.processNewEvent(json(R"({"Events":[{"Lap":{"Type":"Manual"}}]})")));
    // A lap that ends millions of years on has no time of the clock.
    for (const char* end : {"77777777777731", "1e11", "-1e11", "1e300"})
        EXPECT_THROW(move.lap(std::stod(end), "Manual"), std::out_of_range) << end;
    EXPECT_EQ(move.summary(20, {"Duration"}), "Move@10:00:20.000 Duration=1\n");
}

TEST(WindowManager, PropertyTreeSamplesGiveTheSameWindows) {
    std::string texts[2];
    for (auto kind : {LogContainer::JSON, LogContainer::PTREE}) {
        Move move;
        const auto event = [&](double time, const char* key, const auto& value) {
            const auto data = newLogContainer(kind);
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
                data->setBool(key, value);
            else
                data->setString(key, value);
            const auto events = newLogArray(kind);
            events->push_back(data.get(), "");
            const auto sample = newLogContainer(kind);
            sample->setDouble("Time", time);
            sample->setArray("Events", events);
            move.manager.processNewEvent(sample);
        };
        event(0, "Pause.State", false);
        for (int t = 1; t <= 30; ++t) {
            const auto sample = newLogContainer(kind);
            sample->setDouble("Time", t);
            sample->setDouble("Distance", 3.0 * t);
            sample->setDouble("Altitude", 100 + t % 7);
            const auto ibi = newLogArray(kind);
            ibi->push_back(uint32_t(780 + t), "");
            ibi->push_back(uint32_t(790 + t), "");
            sample->setArray("R-R.IBI", ibi);
            move.manager.processNewSample(sample);
            if (t == 12) event(t, "Lap.Type", "Manual");
        }
        texts[kind] = move.finish(31);
    }
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[0].find(R"("Distance":36,)"), std::string::npos);
}

TEST(WindowManager, PropertyTreeWindows) {
    Move move;
    move.start(0).lap(10, "Manual");
    move.manager.finalize(20, json(R"({"Distance":0,"Duration":0})"));
    const auto windows = move.manager.getWindows(LogContainer::PTREE, "SN2");
    ASSERT_EQ(windows->size(), 3u);
    const auto first = windows->getContainer(0);
    EXPECT_EQ(first->getString("TimeISO8601"), "2015-06-01T10:00:10.000+03:00");
    EXPECT_EQ(first->getString("Source"), "kelvor-SN2");
    const auto window = first->getArray("Attributes.kelvor/kfl.Windows")->getContainer(0);
    EXPECT_EQ(window->getString("Type"), "Lap");
    EXPECT_DOUBLE_EQ(window->getDouble("Duration"), 10);
    EXPECT_EQ(windows->getContainer(1)
                  ->getArray("Attributes.kelvor/kfl.Windows")
                  ->getContainer(0)
                  ->getString("Type"),
              "Move");
}

}  // namespace

namespace {

// Gives a manager one step of a move: a sample, or an event when the text starts with "E".
template <typename Manager>
void give(Manager& manager, const std::string& step) {
    if (step[0] == 'E')
        manager.processNewEvent(json(step.substr(1)));
    else
        manager.processNewSample(json(step));
}

// What a manager makes of a move given as one text per sample or event (an event text starts
// with "E"): the windows, the header, and which steps threw.
template <typename Manager>
std::string windowsOf(const std::vector<std::string>& steps) {
    Manager manager;
    manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "");
    manager.setMoveActivityType(6);
    std::string thrown;
    for (const std::string& step : steps) {
        try {
            give(manager, step);
            thrown += '.';
        } catch (...) {
            thrown += 'x';
        }
    }
    const auto header = json(R"({"Distance":0,"Duration":0})");
    manager.finalize(100, header);
    const auto windows = manager.getWindows(LogContainer::JSON, "SN1");
    return thrown + "\n" + textOf(header) + "\n" +
           sjson::write(sjson::Value(*static_cast<LogArrayJsonImpl&>(*windows).mpArray));
}

std::vector<std::string> randomMove(std::mt19937& random) {
    static const char* const laps[] = {"Manual",   "Interval", "High Interval", "Low Interval",
                                       "Distance", "Start",    "Stop"};
    static const char* const styles[] = {"Breaststroke", "Freestyle", "Other"};
    std::uniform_int_distribution<int> kind(0, 15), small(0, 2), lap(0, 6), step(-1, 3);
    std::vector<std::string> steps;
    int time = 0;
    int distance = 0;
    for (int i = 0; i < 40; ++i) {
        // Mostly forward in whole seconds, with ties and now and then a step back.
        time = std::max(0, time + step(random));
        const std::string at = "\"Time\":" + std::to_string(time);
        const auto event = [&](const std::string& data, const std::string& extra = "") {
            steps.push_back("E{" + at + extra + ",\"Events\":[" + data + "]}");
        };
        switch (kind(random)) {
            case 0:
                event(R"({"Pause":{"State":)" + std::string(small(random) ? "true" : "false") +
                      "}}");
                break;
            case 1:
                event(R"({"Activity":{"Type":"Swim","ActivityType":)" +
                      std::string(small(random) ? "6" : "3") + "}}");
                break;
            case 2:
            case 3:
                event(std::string(R"({"Lap":{"Type":")") + laps[lap(random)] +
                      R"(","Duration":9,"Distance":)" + std::to_string(distance) + "}}");
                break;
            case 4:
            case 5:
            case 6:
                distance += 25 * small(random);
                event(R"({"Swimming":{"Type":"Turn"}})",
                      ",\"Distance\":" + std::to_string(distance));
                break;
            case 7:
            case 8:
                // Now and then without the style, which the manager cannot read.
                event(R"({"Swimming":{"Type":"StyleChange")" +
                      (small(random) ? std::string(R"(,"PrevPoolLengthStyle":")") +
                                           styles[small(random)] + "\"}}"
                                     : std::string("}}")));
                break;
            case 9:
            case 10:
            case 11:
                event(R"({"Swimming":{"Type":"Stroke"}})");
                break;
            default:
                steps.push_back("{" + at + ",\"Distance\":" + std::to_string(distance) +
                                ",\"HR\":" + std::to_string(2 + small(random)) +
                                ",\"R-R\":{\"IBI\":[800,810]}}");
        }
    }
    return steps;
}

TEST(WindowManager, RandomMovesGiveTheWindowsOfTheWalkOverEveryWindow) {
    modeltest::LogCapture log;
    std::mt19937 random(144);
    for (int round = 0; round < 100; ++round) {
        const std::vector<std::string> steps = randomMove(random);
        ASSERT_EQ(windowsOf<ReferenceWindowManager>(steps), windowsOf<WindowManager>(steps))
            << "round " << round;
    }
}

// Turns four a second, each with a stroke and a change of style: every change closes the
// interval the one before opened.
std::vector<std::string> alternatingStyles(int turns) {
    std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})",
                                   R"(E{"Time":0,"Events":[{"Activity":{"Type":"Swim",)"
                                   R"("ActivityType":6}}]})"};
    for (int i = 0; i < turns; ++i) {
        const std::string at = "E{\"Time\":" + std::to_string(i / 4);
        steps.push_back(at + ",\"Distance\":" + std::to_string(25 * i) +
                        R"(,"Events":[{"Swimming":{"Type":"Turn"}}]})");
        steps.push_back(at + R"(,"Events":[{"Swimming":{"Type":"Stroke"}}]})");
        steps.push_back(at + R"(,"Events":[{"Swimming":{"Type":"StyleChange",)" +
                        R"("PrevPoolLengthStyle":")" + (i % 2 ? "Breaststroke" : "Freestyle") +
                        "\"}}]}");
    }
    return steps;
}

TEST(WindowManager, TenThousandAlternatingStyleChanges) {
    // Each change and each stroke used to walk over every window opened before it.
    const int turns = 10000;
    WindowManager manager;
    for (const std::string& step : alternatingStyles(turns))
        manager.processNewEvent(json(step.substr(1)));
    manager.finalize(turns, json(R"({"Distance":0,"Duration":0})"));
    std::map<std::string, int> closed;
    for (const MoveWindow& window : manager.windows())
        if (window.isFinalized()) ++closed[MoveWindow::windowNames[window.getType()]];
    EXPECT_EQ(closed["PoolLength"], turns - 1);
    EXPECT_EQ(closed["Interval"], turns - 1);
    const MoveWindow& last = *std::prev(manager.windows().end(), 4);  // the last closed length
    EXPECT_EQ(last.getType(), MoveWindow::PoolLength);
    EXPECT_DOUBLE_EQ(last.getResource(WindowResource::Distance).getValue(), 25);
    EXPECT_DOUBLE_EQ(last.getResource(WindowResource::Strokes).getValue(), 1);

    // The same shape, short enough for the walk: the same windows, the styles too.
    const std::vector<std::string> shorter = alternatingStyles(300);
    EXPECT_EQ(windowsOf<ReferenceWindowManager>(shorter), windowsOf<WindowManager>(shorter));
}

}  // namespace

namespace {

// Interval laps that no high or low interval closes, a sample after each.
std::vector<std::string> stuckIntervals(int laps) {
    std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})"};
    for (int i = 0; i < laps; ++i) {
        const std::string at = "\"Time\":" + std::to_string(i + 1);
        steps.push_back("E{" + at + R"(,"Events":[{"Lap":{"Type":"Interval"}}]})");
        steps.push_back("{" + at + ",\"Distance\":" + std::to_string(10 * i) + ",\"HR\":2}");
    }
    return steps;
}

// The windows' work for a move: each sample, pause or stroke a window takes counts one.
std::uint64_t feedsOf(const std::vector<std::string>& steps, double end) {
    WindowManager manager;
    for (const std::string& step : steps) give(manager, step);
    manager.finalize(end, json(R"({"Distance":0,"Duration":0})"));
    return manager.windowFeeds();
}

TEST(WindowManager, IntervalsLeftOpenTakeWorkLinearInTheMove) {
    modeltest::LogCapture log;
    // Whatever the number left open, the windows are those of the walk over every window.
    for (const int laps : {64, 65, 100, 1000}) {
        const std::vector<std::string> steps = stuckIntervals(laps);
        EXPECT_EQ(windowsOf<ReferenceWindowManager>(steps), windowsOf<WindowManager>(steps))
            << laps << " intervals";
    }

    std::uint64_t feeds[2] = {};
    const int laps[2] = {1000, 10000};
    for (int k = 0; k < 2; ++k) {
        WindowManager manager;
        for (const std::string& step : stuckIntervals(laps[k])) give(manager, step);
        manager.finalize(laps[k] + 1, json(R"({"Distance":0,"Duration":0})"));
        feeds[k] = manager.windowFeeds();
        // The move, its lap and the newest interval take each sample: an interval that a
        // later one left open is never handed out.
        EXPECT_LE(feeds[k], 3 * std::uint64_t(laps[k]));
        std::size_t intervals = 0;
        for (const MoveWindow& window : manager.windows())
            if (window.getType() == MoveWindow::Interval) ++intervals;
        EXPECT_EQ(intervals, std::size_t(laps[k]));  // every lap still gets its window
    }
    EXPECT_LE(feeds[1], 11 * feeds[0]);
}

// A multisport move of `changes` sport changes, a sample after each with the figures the
// windows sum, average and bound, now and then a pause or a stroke; with `distanceLaps`, the
// automatic laps of a distance then close one and the samples go on.
std::vector<std::string> sportChanges(int changes, bool distanceLaps) {
    std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})"};
    int time = 0;
    const auto sample = [&](int i) {
        steps.push_back("{\"Time\":" + std::to_string(time) + ",\"Distance\":" +
                        std::to_string(7 * time) + ",\"HR\":" + std::to_string(2 + i % 3) +
                        ",\"Altitude\":" + std::to_string((i * 37) % 11) + ",\"Speed\":" +
                        std::to_string(i % 5) + ".5}");
    };
    const auto event = [&](const std::string& data, const std::string& extra = "") {
        steps.push_back("E{\"Time\":" + std::to_string(time) + extra + ",\"Events\":[" + data +
                        "]}");
    };
    for (int i = 0; i < changes; ++i) {
        ++time;
        event(R"({"Activity":{"Type":"Leg","ActivityType":)" + std::string(i % 2 ? "6" : "3") +
              "}}");
        sample(i);
        if (i % 7 == 3) {
            event(R"({"Pause":{"State":true}})");
            time += 2;
            event(R"({"Pause":{"State":false}})");
        }
        if (i % 5 == 1) event(R"({"Swimming":{"Type":"Stroke"}})");
    }
    if (distanceLaps)
        for (int lap = 0; lap < 3; ++lap) {
            ++time;
            event(R"({"Lap":{"Type":"Distance","Duration":9,"Distance":)" +
                  std::to_string(7 * time) + "}}");
            for (int i = 0; i < 5; ++i, ++time) sample(i);
            event(R"({"Activity":{"Type":"Leg","ActivityType":3}})");
        }
    return steps;
}

// Each sport change opens an automatic lap that nothing closes before the first lap of a
// distance, and none is handed out before one closes: whatever their number, the windows
// are those of the walk over every window, with or without a distance lap after them; and
// without one, the work is linear in the move.
TEST(WindowManager, AutomaticLapsAcrossSportChangesAreThoseOfTheWalk) {
    modeltest::LogCapture log;
    for (const int changes : {64, 65, 100, 1000})
        for (const bool distanceLaps : {false, true}) {
            const std::vector<std::string> steps = sportChanges(changes, distanceLaps);
            const std::string reference = windowsOf<ReferenceWindowManager>(steps);
            EXPECT_EQ(reference, windowsOf<WindowManager>(steps))
                << changes << " changes" << (distanceLaps ? ", distance laps after" : "");
            const auto autoLaps = [](const std::string& text) {
                std::size_t count = 0;
                for (std::size_t at = text.find("\"AutoLap\""); at != std::string::npos;
                     at = text.find("\"AutoLap\"", at + 1))
                    ++count;
                return count;
            };
            // Handed out only once a lap of a distance closed one: then every one of them.
            EXPECT_EQ(autoLaps(reference), distanceLaps ? std::size_t(changes + 6) : 0u);
        }

    const std::uint64_t few = feedsOf(sportChanges(1000, false), 1e6);
    const std::uint64_t many = feedsOf(sportChanges(10000, false), 1e6);
    // The move, its lap and the activity take each sample, pause and stroke, and so do the
    // first eight automatic laps, which take theirs as they come.
    EXPECT_LE(few, (3 + 8) * std::uint64_t(1000 + 1000 / 7 + 1000 / 5 + 1));
    EXPECT_LE(many, 11 * few);
}

// Moves of many sport changes, interval laps and distance laps in any order.
std::vector<std::string> randomMultisportMove(std::mt19937& random) {
    static const char* const laps[] = {"Interval", "Interval", "High Interval", "Distance",
                                       "Manual"};
    std::uniform_int_distribution<int> kind(0, 9), lap(0, 4), small(0, 2), length(10, 40);
    std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})"};
    int time = 0;
    int distance = 0;
    const int count = length(random);
    for (int i = 0; i < count; ++i) {
        time += small(random);
        const std::string at = "\"Time\":" + std::to_string(time);
        const auto event = [&](const std::string& data) {
            steps.push_back("E{" + at + ",\"Distance\":" + std::to_string(distance) +
                            ",\"Events\":[" + data + "]}");
        };
        switch (kind(random)) {
            case 0:
            case 1:
                event(R"({"Activity":{"Type":"Leg","ActivityType":)" +
                      std::string(small(random) ? "6" : "3") + "}}");
                break;
            case 2:
                event(std::string(R"({"Lap":{"Type":")") + laps[lap(random)] +
                      R"(","Duration":4,"Distance":)" + std::to_string(distance) + "}}");
                break;
            case 3:
                event(R"({"Pause":{"State":)" + std::string(small(random) ? "false" : "true") +
                      "}}");
                break;
            case 4:
                event(R"({"Swimming":{"Type":"Stroke"}})");
                break;
            case 5:
                distance += 25;
                event(R"({"Swimming":{"Type":"Turn"}})");
                break;
            case 6:
                event(R"({"Swimming":{"Type":"StyleChange","PrevPoolLengthStyle":"Other"}})");
                break;
            default:
                distance += 3 * small(random);
                steps.push_back("{" + at + ",\"Distance\":" + std::to_string(distance) +
                                ",\"HR\":" + std::to_string(2 + small(random)) +
                                ",\"Altitude\":" + std::to_string(4 * small(random)) +
                                ",\"R-R\":{\"IBI\":[800,810]}}");
        }
    }
    return steps;
}

// 2,000 moves in four runs of 500, each run in its own test.
class RandomMultisportMoves : public ::testing::TestWithParam<int> {};

TEST_P(RandomMultisportMoves, GiveTheWindowsOfTheWalk) {
    modeltest::LogCapture log;
    std::mt19937 random(151 + static_cast<unsigned>(GetParam()));
    for (int round = 0; round < 500; ++round) {
        const std::vector<std::string> steps = randomMultisportMove(random);
        ASSERT_EQ(windowsOf<ReferenceWindowManager>(steps), windowsOf<WindowManager>(steps))
            << "run " << GetParam() << ", round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(WindowManager, RandomMultisportMoves, ::testing::Range(0, 4));

}  // namespace

namespace {

// What a manager makes of a move ending at `end`, and the work its windows did.
template <typename Manager>
std::pair<std::string, std::uint64_t> outcomeOf(const std::vector<std::string>& steps, double end) {
    Manager manager;
    manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "");
    std::string thrown;
    for (const std::string& step : steps) {
        try {
            give(manager, step);
            thrown += '.';
        } catch (...) {
            thrown += 'x';
        }
    }
    const auto header = json(R"({"Distance":0,"Duration":0})");
    manager.finalize(end, header);
    const auto windows = manager.getWindows(LogContainer::JSON, "SN1");
    return {thrown + "\n" + textOf(header) + "\n" +
                sjson::write(sjson::Value(*static_cast<LogArrayJsonImpl&>(*windows).mpArray)),
            manager.windowFeeds()};
}

// `changes` sport changes with a sample after each, then one lap of a distance, then `samples`
// samples: every automatic lap of a change is handed out, and the figures of each are those
// of the samples from its change to the end of the move.
std::vector<std::string> sportChangesThenALap(int changes, int samples) {
    std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})"};
    int time = 0;
    const auto sample = [&](int i) {
        steps.push_back("{\"Time\":" + std::to_string(time) + ",\"Distance\":" +
                        std::to_string(7 * time) + ",\"HR\":" + std::to_string(2 + i % 3) +
                        ",\"Altitude\":" + std::to_string((i * 37) % 11) +
                        ",\"Speed\":" + std::to_string(i % 5) + ".5}");
    };
    for (int i = 0; i < changes; ++i) {
        ++time;
        steps.push_back("E{\"Time\":" + std::to_string(time) +
                        R"(,"Events":[{"Activity":{"Type":"Leg","ActivityType":3}}]})");
        sample(i);
        if (i % 7 == 3) {
            steps.push_back("E{\"Time\":" + std::to_string(time) +
                            R"(,"Events":[{"Pause":{"State":true}}]})");
            time += 2;
            steps.push_back("E{\"Time\":" + std::to_string(time) +
                            R"(,"Events":[{"Pause":{"State":false}}]})");
        }
    }
    ++time;
    steps.push_back("E{\"Time\":" + std::to_string(time) +
                    R"(,"Events":[{"Lap":{"Type":"Distance","Duration":9,"Distance":)" +
                    std::to_string(7 * time) + "}}]}");
    for (int i = 0; i < samples; ++i) {
        ++time;
        sample(i);
    }
    return steps;
}

// The automatic laps of sport changes before the first lap of a distance are all handed out
// once it comes, each with figures over its own samples: the time-weighted averages (speed,
// heart rate, altitude...) and the thresholded ascent and descent and their times are each
// a window's own running state, which no other window's sums give bit for bit. So the work
// is what the walk over every window did, no more: a sample for each window it reaches.
TEST(WindowManager, AutomaticLapsThatADistanceLapHandsOutTakeTheWorkOfTheWalk) {
    modeltest::LogCapture log;
    const struct {
        int changes;
        int samples;
    } shapes[] = {{100, 0}, {1000, 0}, {100, 100}, {1000, 1000}, {5, 2000}};
    for (const auto& shape : shapes) {
        const std::vector<std::string> steps = sportChangesThenALap(shape.changes, shape.samples);
        const double end = 4 * (shape.changes + shape.samples) + 10;
        const auto reference = outcomeOf<ReferenceWindowManager>(steps, end);
        const auto indexed = outcomeOf<WindowManager>(steps, end);
        EXPECT_EQ(reference.first, indexed.first) << shape.changes << " " << shape.samples;
        EXPECT_EQ(reference.second, indexed.second) << shape.changes << " " << shape.samples;
    }
}

// Past those sizes the same shape costs the square of the move: such a move is refused, with
// the work done before the refusal bounded by what the move gave, and nothing fed after it.
TEST(WindowManager, AMoveWhoseWindowsCostPastItsBudgetIsRefused) {
    modeltest::LogCapture log;
    for (const int changes : {3000, 30000}) {
        const std::vector<std::string> steps = sportChangesThenALap(changes, changes);
        WindowManager manager;
        manager.setStartTime(boost::posix_time::time_from_string("2015-06-01 10:00:00"), "");
        std::size_t refused = 0;
        for (const std::string& step : steps) {
            try {
                give(manager, step);
            } catch (const std::length_error&) {
                ++refused;
            }
        }
        EXPECT_THROW(manager.finalize(1e6, json(R"({"Distance":0,"Duration":0})")),
                     std::length_error);
        // The lap of a distance is refused and so is every step after it.
        EXPECT_EQ(refused, std::size_t(changes) + 1) << changes;
        EXPECT_LE(manager.windowFeeds(), (std::uint64_t(1) << 21) + 64 * (steps.size() + 1))
            << changes;
    }
}

// Random moves that open more automatic laps than take their samples as they come, with
// samples a window cannot read, R-R intervals, pauses and strokes, now and then a lap of a
// distance: the laps that waited take what was kept for them as they would have taken it.
TEST(WindowManager, AutomaticLapsThatWaitedTakeWhatWasKeptAsItCame) {
    modeltest::LogCapture log;
    std::mt19937 random(88);
    std::uniform_int_distribution<int> kind(0, 11), small(0, 2), changes(9, 20), length(20, 80);
    for (int round = 0; round < 150; ++round) {
        std::vector<std::string> steps{R"(E{"Time":0,"Events":[{"Pause":{"State":false}}]})"};
        int time = 0;
        int distance = 0;
        const auto event = [&](const std::string& data) {
            steps.push_back("E{\"Time\":" + std::to_string(time) + ",\"Events\":[" + data + "]}");
        };
        for (int i = changes(random); i > 0; --i) {
            time += small(random);
            event(R"({"Activity":{"Type":"Leg","ActivityType":)" +
                  std::string(small(random) ? "6" : "3") + "}}");
        }
        for (int i = length(random); i > 0; --i) {
            time += small(random);
            const std::string at = "{\"Time\":" + std::to_string(time);
            switch (kind(random)) {
                case 0:
                    event(R"({"Pause":{"State":)" + std::string(small(random) ? "false" : "true") +
                          "}}");
                    break;
                case 1:
                    event(R"({"Swimming":{"Type":"Stroke"}})");
                    break;
                case 2:
                    event(R"({"Lap":{"Type":"Distance","Duration":4,"Distance":)" +
                          std::to_string(distance) + "}}");
                    break;
                case 3:
                    event(R"({"Activity":{"Type":"Leg","ActivityType":3}})");
                    break;
                case 4:
                    // Unreadable values end the sample part way, with or without a message.
                    steps.push_back(at + R"(,"Altitude":5,"Speed":"fast","HR":2})");
                    break;
                case 5:
                    steps.push_back(R"({"Time":"late","Speed":3})");
                    break;
                case 6:
                    steps.push_back(at + R"(,"Cadence":)" + std::to_string(80 * small(random)) +
                                    R"(,"Temperature":290,"Power":)" + std::to_string(100 + time) +
                                    R"(,"VerticalSpeed":-1})");
                    break;
                default:
                    distance += 3 * small(random);
                    steps.push_back(at + ",\"Distance\":" + std::to_string(distance) +
                                    ",\"HR\":" + std::to_string(2 + small(random)) +
                                    ",\"Altitude\":" + std::to_string(4 * small(random)) +
                                    ",\"R-R\":{\"IBI\":[800,810" + (small(random) ? ",790" : "") +
                                    "]}}");
            }
        }
        const double end = time + 5;
        ASSERT_EQ(outcomeOf<ReferenceWindowManager>(steps, end).first,
                  outcomeOf<WindowManager>(steps, end).first)
            << "round " << round;
    }
}

// A day-long move at a sample a second with sport changes and no lap of a distance: no
// automatic lap is ever handed out. A few legs take their samples as they come and nothing is
// kept; with more, each sample is kept for the laps that wait, in its time, the values it
// holds and its heart rates.
TEST(WindowManager, WhatIsKeptForAutomaticLapsThatWait) {
    const int day = 24 * 3600;
    for (const int legs : {5, 8, 9, 100}) {
        WindowManager manager;
        manager.processNewEvent(json(R"({"Time":0,"Events":[{"Pause":{"State":false}}]})"));
        std::size_t most = 0;
        std::size_t kept = 0;
        for (int t = 1; t <= day; ++t) {
            if (t % 300 == 0 && t / 300 <= legs)
                manager.processNewEvent(
                    json("{\"Time\":" + std::to_string(t) +
                         R"(,"Events":[{"Activity":{"Type":"Leg","ActivityType":3}}]})"));
            manager.processNewSample(
                json("{\"Time\":" + std::to_string(t) + ",\"Distance\":" + std::to_string(3 * t) +
                     ",\"Altitude\":" + std::to_string(t % 13) + ",\"Speed\":3,\"HR\":2}"));
            if (legs > 8 && t >= 300 * 9) ++kept;
            most = std::max(most, manager.keptBytes());
        }
        if (legs <= 8) {
            EXPECT_EQ(most, 0u) << legs << " legs";
        } else {
            // Five numbers a sample and its place in the log, with room for the log to grow.
            EXPECT_GT(most, kept * 5 * sizeof(double)) << legs << " legs";
            EXPECT_LE(most, 2 * kept * (5 * sizeof(double) + 12)) << legs << " legs";
        }
        // The legs take each sample as it comes; those that wait take nothing yet.
        EXPECT_LE(manager.windowFeeds(), std::uint64_t(3 + std::min(legs, 8)) * day);
        manager.finalize(day + 1, json(R"({"Distance":0,"Duration":0})"));
    }
}

}  // namespace
