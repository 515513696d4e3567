// The connector's side of a route that came up: the mode and information read from the
// device, the clock set, and connect threads that neither pile up nor take the process down.
#include "resources/devices/DeviceConnector.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::LogCapture;

// A middleware node whose device answers come from a table by path; a path not in it answers
// 404, and one marked throws.
class ScriptedLattice : public LT::Lattice {
public:
    ScriptedLattice() : Lattice(nullptr, {}) {}

    // Connect threads call this while the test thread reads the log, so the whole body holds the
    // mutex. The request is recorded before the throw and before the lookup, so one that throws or
    // gets a 404 still counts as sent.
    Response doSync(ltclient::Operation op, const std::string& path, const std::string& body,
                    unsigned long) override {
        std::lock_guard<std::mutex> guard(mutex);
        // An operation other than PUT is written as GET. The body follows the path with no
        // separator, so a PUT of {"value":1} to /a reads as PUT /a{"value":1}; the clock test
        // finds the body by its first brace.
        requests.push_back((op == ltclient::Operation::PUT ? "PUT " : "GET ") + path + body);
        if (path == throwing) throw std::runtime_error("scripted failure");
        const auto found = answers.find(path);
        if (found == answers.end()) return Response(NOT_FOUND, "{}", {}, {});
        return Response(found->second.first, found->second.second, {}, {});
    }

    // Moves the log out under the lock and leaves it empty, so the next call returns just what was
    // sent since this one. Tests that loop over cases rely on that to count per case.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return std::move(requests);
    }

    std::mutex mutex;
    // Tests fill this and the throwing path without the lock, so they do it before the call or
    // route report that will read them.
    std::map<std::string, std::pair<Status, std::string>> answers;
    std::vector<std::string> requests;
    std::string throwing;
};

class ConnectSequenceTest : public ::testing::Test {
protected:
    void SetUp() override { settings(""); }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the tear-down.
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    // Replaces the whole settings file, so entries from an earlier call do not carry over.
    void settings(const std::string& entries) {
        fs::create_directories(mDir);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the directory is set and the settings are reset.
        std::ofstream((mDir / "VellumSettings.xml").string())
            << "<vellum><settings>" << entries << "</settings></vellum>";
        Vellum::setConfigDirectory(mDir);
        Vellum::Settings::reset();
    }
    // Wraps a value the way the device answers carry it: {"current":5} becomes
    // {"Content":{"current":5}}.
    static std::string content(const std::string& json) { return R"({"Content":)" + json + "}"; }

    fs::path mDir = fs::temp_directory_path() / fs::unique_path("kdx-connect-%%%%%%%%");
    // Declared before the connector, which is built from it; members are initialised in order of
    // declaration, so swapping the two would hand over an unset pointer.
    std::shared_ptr<ScriptedLattice> node = std::make_shared<ScriptedLattice>();
    DeviceConnector connector{nullptr, {}, node};
};

// The first path's status decides whether the second is asked. Not found and not implemented move
// on to it, a bad gateway or gateway timeout ends the search with mode 0, and an OK answer ends it
// even when it holds no current mode.
TEST_F(ConnectSequenceTest, TheModeComesFromTheFirstPathThatAnswers) {
    const std::string first = "/net/S1/System/Mode", second = "/net/S1/Device/System/Mode";
    const struct {
        std::pair<Status, std::string> first, second;
        // The mode is eight bits wide, so the 261 in the last case comes out as 261 - 256 = 5.
        std::uint8_t mode;
        // Tells a mode of 0 found after asking both paths from a 0 returned after the first one.
        std::size_t requests;
    } cases[] = {
        {{OK, content(R"({"current":5})")}, {OK, content(R"({"current":3})")}, 5, 1},
        {{NOT_FOUND, "{}"}, {OK, content(R"({"current":3})")}, 3, 2},
        {{NOT_IMPLEMENTED, "{}"}, {SERVICE_UNAVAILABLE, "{}"}, 0, 2},
        // An unreachable device is not asked twice.
        {{BAD_GATEWAY, "{}"}, {OK, content(R"({"current":3})")}, 0, 1},
        {{GATEWAY_TIMEOUT, "{}"}, {OK, content(R"({"current":3})")}, 0, 1},
        {{OK, content(R"({"previous":2})")}, {OK, content(R"({"current":3})")}, 0, 1},
        {{OK, content(R"({"current":261})")}, {NOT_FOUND, "{}"}, 5, 1},
    };
    for (const auto& c : cases) {
        node->answers = {{first, c.first}, {second, c.second}};
        EXPECT_EQ(c.mode, connector.ltGetMode("S1")) << c.first.second << " " << c.second.second;
        EXPECT_EQ(c.requests, node->taken().size()) << c.first.second;
    }
}

TEST_F(ConnectSequenceTest, DeviceInformationKeepsWhatIsKnownButTakesVersionNameAndMode) {
    node->answers = {{"/net/S1/System/Mode", {OK, content(R"({"current":3})")}},
                     {"/net/S1/Info",
                      {OK, content(R"({"sw":"2.0","productName":"Prod","hw":"B2","extra":1})")}}};
    // The record starts with a name, hardware and software text of its own, so each can be seen to
    // be kept or replaced.
    DeviceConnector::Record info{{"Name", Json("Mine")}, {"hw", Json("A1")}, {"sw", Json("1.0")}};
    ASSERT_TRUE(connector.ltUpdateDevice("S1", info, false));
    EXPECT_EQ("Prod", info["Name"].string_value());
    // The device's sw goes to SwVersion, while the sw already in the record stays 1.0. Keys the
    // record lacks, such as extra, are added, and hw keeps A1 although the device says B2.
    EXPECT_EQ("2.0", info["SwVersion"].string_value());
    EXPECT_EQ(3, info["Mode"].int_value());
    EXPECT_EQ("A1", info["hw"].string_value());
    EXPECT_EQ("1.0", info["sw"].string_value());
    EXPECT_EQ(1, info["extra"].int_value());

    // No product name keeps the name; an unreachable or empty answer fails.
    node->answers["/net/S1/Info"] = {OK, content(R"({"sw":"2.1"})")};
    ASSERT_TRUE(connector.ltUpdateDevice("S1", info, false));
    EXPECT_EQ("Prod", info["Name"].string_value());
    // The first answer has a usable body under a failing status, so the status alone must refuse
    // it. The other two are OK but have an empty Content or none.
    for (const auto& answer : std::vector<std::pair<Status, std::string>>{
             {BAD_GATEWAY, content(R"({"sw":"2.2"})")}, {OK, content("{}")}, {OK, "{}"}}) {
        node->answers["/net/S1/Info"] = answer;
        EXPECT_FALSE(connector.ltUpdateDevice("S1", info, false)) << answer.second;
    }
    // The 2.2 that came with the bad gateway must not have reached the record.
    EXPECT_EQ("2.1", info["SwVersion"].string_value());
}

TEST_F(ConnectSequenceTest, ADeviceInApplicationModeGetsItsClockUnlessSwitchedOff) {
    const struct {
        const char* settings;
        // The answer to the clock request. Not found still leaves the device ready, as for one
        // without that path, but a gateway error makes the update fail.
        Status timeStatus;
        bool ready;
        bool put;
    } cases[] = {
        {"", OK, true, true},
        {"", NOT_FOUND, true, true},
        {"", BAD_GATEWAY, false, true},
        {"<timeSetEnabled>true</timeSetEnabled>", GATEWAY_TIMEOUT, false, true},
        {"<timeSetEnabled>false</timeSetEnabled>", BAD_GATEWAY, true, false},
    };
    for (const auto& c : cases) {
        settings(c.settings);
        node->answers = {{"/net/S1/System/Mode", {OK, content(R"({"current":5})")}},
                         {"/net/S1/Info", {OK, content(R"({"sw":"2.0"})")}},
                         {"/net/S1/Dev/Time", {c.timeStatus, "{}"}}};
        DeviceConnector::Record info;
        // Taken before the update and cut to whole seconds, so the time sent may equal it but not
        // be less.
        const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        EXPECT_EQ(c.ready, connector.ltUpdateDevice("S1", info, false)) << c.settings;
        const auto requests = node->taken();
        // Setting the clock is the last request of the update, so it is looked for at the end. The
        // check for an empty log matters because back() on an empty vector is undefined.
        const std::string put = requests.empty() ? "" : requests.back();
        EXPECT_EQ(c.put, put.rfind("PUT /net/S1/Dev/Time", 0) == 0) << c.settings << put;
        if (c.put) {
            std::string error;
            const Json body = Json::parse(put.substr(put.find('{')), error);
            EXPECT_GE(body["value"].int_value(), before) << put;
        }
    }
}

TEST_F(ConnectSequenceTest, AFailingConnectThreadIsLoggedAndJoinedNotFatal) {
    LogCapture capture;
    // The 7 is the number given to ltConnected below, so each connect thread throws when it asks
    // for this path.
    node->throwing = "/Net/Info/7/Address";
    for (int i = 1; i <= 3; ++i) {
        connector.ltConnected("S" + std::to_string(i), 7);
        // Waiting for the i-th error before the next report makes sure that each thread got as far
        // as its exception, and that the process outlived it.
        ASSERT_TRUE(testsupport::waitFor([&] {
            return LogCapture::count(LOG_LEVEL_ERROR, "scripted failure") ==
                   static_cast<std::size_t>(i);
        }));
    }
    // Each new report joins the threads that ended before it.
    EXPECT_LE(connector.connectThreads(), 1u);
    connector.shutdown();
    EXPECT_EQ(0u, connector.connectThreads());
}

TEST_F(ConnectSequenceTest, RouteReportsForUnsafeOrDiscoveredSerialsStartNothing) {
    LogCapture capture;
    connector.doLtDeviceDiscovered(LT::ConnectionType::Tcp, "S9", "Watch", "7809", "");
    connector.resetDeviceConnection("S9");  // discovered, but no record any more
    for (const char* serial : {"S9", "../KDX", ""}) connector.ltConnected(serial, 3);
    EXPECT_EQ(0u, connector.connectThreads());
    EXPECT_TRUE(node->taken().empty());
    // Three reports but two refusals: S9 is well formed and is turned away without this line
    // because it has no record.
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR, "route report refused"));
}

TEST_F(ConnectSequenceTest, ARouteThatComesBackWhileTheDeviceIsListedIsConnectedAgain) {
    LogCapture capture;
    node->answers = {{"/net/S5/System/Mode", {OK, content(R"({"current":3})")}},
                     {"/net/S5/Info", {OK, content(R"({"sw":"1.0"})")}}};
    // One such line stands for one connect sequence, so the count shows how often the device was
    // connected.
    const auto sequences = [&] {
        return LogCapture::count(LOG_LEVEL_INFO, "Lattice device S5 detected");
    };
    connector.doLtDeviceDiscovered(LT::ConnectionType::Tcp, "S5", "Watch", "7809", "");
    // The last argument is 0 when the route comes up and 1 when it goes. Discovery has to come
    // first, since the route alone does not make the device known.
    node->routingTableNotify("S5", 4, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return sequences() == 1; }));

    // The route goes (the watch stopped answering); discovery still lists the watch.
    node->routingTableNotify("S5", 4, 1);
    // Losing the route moves the device from the discovered ones to those awaiting a route, and
    // its return moves it back. The two counts are therefore checked together.
    EXPECT_EQ(0u, connector.discoveredLtDevicesWithSerial());
    EXPECT_EQ(1u, connector.devicesAwaitingRoute());
    node->routingTableNotify("S5", 4, 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return sequences() == 2; }));
    EXPECT_EQ(1u, connector.discoveredLtDevicesWithSerial());
    EXPECT_EQ(0u, connector.devicesAwaitingRoute());

    // Lost by its route again, then no longer listed: a route that comes up starts nothing.
    node->routingTableNotify("S5", 4, 1);
    connector.doLtDeviceLost("S5", "", false);
    EXPECT_EQ(0u, connector.devicesAwaitingRoute());
    node->routingTableNotify("S5", 4, 0);
    // Shutting down before counting joins the connect threads, so a sequence started by mistake
    // would already show in the log.
    connector.shutdown();
    EXPECT_EQ(2u, sequences());
}

}  // namespace
}  // namespace KDX
