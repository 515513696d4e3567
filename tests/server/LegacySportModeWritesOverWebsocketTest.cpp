// Group, settings and display writes of legacy watches through the whole assembly: watches of
// several models are found on network rows, and a WebSocket client edits their sport modes
// through KDX/SportMode (handed over for legacy serials) and LegacyDevice/SportMode.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "resources/legacy/SportModeDrivers.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

#include <unistd.h>
#include <chrono>
#include <fstream>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using Object = Json::object;
using Array = Json::array;
using sportmodetest::WatchMemory;

// A parse error only fails the expectation and doesn't stop the test, so the caller goes on with
// whatever value the parser returned. The text is printed with the failure, which shows which
// literal was bad.
Json parse(const std::string& text) {
    std::string error;
    const Json value = Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// Whole seconds, the unit of the stamps the server puts on groups and modes. The cast drops the
// fraction, so a bound taken just before a write can equal the stamp but not exceed it while the
// clock runs forward. That is why the tests compare with "at least" and "at most".
std::uint32_t systemNow() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// One simulated watch on TCP loopback, made by a test driver over its own memory.
struct SimulatedWatch {
    // Builds everything a watch needs except its port: the endpoint exists here but listens only
    // once the fixture calls listen.
    SimulatedWatch(const std::string& model, bool areas, bool utf8, const Json& document)
        : model(model), areas(areas), memory(std::make_shared<WatchMemory>()) {
        // The counter is shared by all instances in the process, so each watch gets its own class
        // name, also across the tests of one run. A reused name would tie a new watch to a creator
        // holding another watch's memory.
        static int made = 0;
        className = "SportModeWatch" + std::to_string(++made);
        // Three letters of the model, up to four digits of the process id, then the counter: model
        // "Heron", process 12345 and counter 4 give "Her23454". The counter keeps the serials of
        // watches of one model apart.
        serial = model.substr(0, 3) + std::to_string(getpid() % 10000) + std::to_string(made);
        legacysim::SimIdentity identity;
        identity.name = model;
        identity.serial = serial;
        identity.sw[0] = 1, identity.sw[1] = 6, identity.sw[2] = 3;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        // The simulated watch and the endpoint below both work on this one device, so it has to be
        // made before either of them.
        sim.attach(*device);
        sim.setRealSerial(serial);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        // The document and the text capability are in place before the class is registered, so the
        // first read by a driver already meets them.
        memory->set([&](WatchMemory& held) {
            held.document = document;
            held.utf8 = utf8;
        });
        // With areas the driver is an AreaWatch, without them an AreaLessWatch. Both get the same
        // memory object that the test keeps, which is how a test sees what the server wrote.
        auto creator =
            areas ? sportmodetest::creator<sportmodetest::AreaWatch>(className, memory)
                  : sportmodetest::creator<sportmodetest::AreaLessWatch>(className, memory);
        DeviceFactory::appInstance()->addDeviceClass(className, std::move(creator));
    }

    // The catalogue row that finds this watch on its port.
    std::string row() const {
        // The type attribute has to equal the class name registered in the constructor, since it
        // leads from this row to the creator. The port is read from the endpoint, so the row is
        // only right after listen has succeeded.
        return "<device name=\"Sim " + model + "\" type=\"" + className + "\" model=\"" + model +
               "\"><port type=\"NETWORK\"><match><type>network</type></match><options>"
               "<tcpaddress>127.0.0.1</tcpaddress><tcpport>" +
               std::to_string(endpoint->port()) +
               "</tcpport></options></port><host type=\"NspHost\"><match><device>" + model +
               "</device></match></host><protocols><protocol type=\"UsbFrame\"/>"
               "<protocol type=\"NSP\"/></protocols><options/></device>";
    }

    std::string model;
    bool areas;
    // Shared with the driver creator: the test reads the held document and the call counts here
    // without asking the server.
    std::shared_ptr<WatchMemory> memory;
    std::string className;
    std::string serial;
    // Declared before the simulated watch and the endpoint, which were both given a reference to
    // it. Members are destroyed in reverse order, so the device outlives them.
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch sim;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
};

// Modes 1 to 3; group 1 is mode 1, group 2 the multisport of modes 2 and 3.
Json threeModes() {
    // The small timestamps 10 to 22 can't be mistaken for a fresh stamp. AutoLap and Sport are
    // there to be left out of later writes, which shows that a merge keeps them. Mode 3 belongs to
    // group 2 alone, which the delete step relies on.
    return parse(R"({
        "CustomModes": [
            {"CustomModeID": 1, "ActivityID": 3, "Name": "Run", "SettingsTimestamp": 11,
             "DisplaysTimestamp": 12, "Displays": [], "AutoLap": 1000},
            {"CustomModeID": 2, "ActivityID": 5, "Name": "Bike", "SettingsTimestamp": 21,
             "DisplaysTimestamp": 22, "Displays": []},
            {"CustomModeID": 3, "ActivityID": 6, "Name": "Swim", "Displays": []}],
        "CustomModeGroups": [
            {"ID": 1, "ActivityID": 3, "Name": "Run", "CustomModeIDs": [1], "Timestamp": 10,
             "Sport": 7},
            {"ID": 2, "ActivityID": 80, "Name": "Duo", "CustomModeIDs": [2, 3], "Timestamp": 20}]
    })");
}

// Five single-mode groups of five modes: an "Egret" holds no more of either.
Json fiveModes() {
    // Ids run from 1 to 5, so id 6 is the first free one in the tests. Each group names just the
    // mode with its own id, which keeps multisports out of this document.
    Array modes, groups;
    for (unsigned id = 1; id <= 5; ++id) {
        modes.push_back(Object{{"CustomModeID", id}, {"ActivityID", 3}, {"Name", "M"}});
        groups.push_back(Object{{"ID", id},
                                {"ActivityID", 3},
                                {"Name", "G"},
                                {"CustomModeIDs", Array{id}},
                                {"Timestamp", 1}});
    }
    return sportmodetest::document(modes, groups);
}

// One group of one mode.
Json oneGroup() {
    // With a single group, deleting it would leave the watch with none, which is the case the 403
    // answer covers.
    return parse(R"({"CustomModes": [{"CustomModeID": 1, "ActivityID": 3, "Name": "Run"}],
                     "CustomModeGroups": [{"ID": 1, "Name": "Run", "CustomModeIDs": [1]}]})");
}

// Each test gets four new watches with their own memories, so write counts start at zero and
// nothing written by one test is seen by the next.
class LegacySportModeWritesOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-sportmode-");
        // The four differ in what the tests need: the Moa takes two multisports and UTF-8 names,
        // the Wren takes neither multisports nor UTF-8, the Egret starts full with five modes, and
        // the Heron refuses apps.
        moa = add("Moa", true, true, threeModes());
        wren = add("Wren", false, false, oneGroup());
        egret = add("Egret", false, true, fiveModes());
        heron = add("Heron", true, true, threeModes());
        std::string rows = "<devices>";
        for (const auto& watch : watches) {
            // Port 0 lets the system pick a free port. Listening comes before row(), which writes
            // the chosen port into the catalogue.
            ASSERT_TRUE(watch->endpoint->listen(0));
            rows += watch->row();
        }
        rows += "</devices>";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before the server starts.
        std::ofstream((dir / "data" / "Devices.xml").string()) << rows;
        useSettings(
            "<threadPoolSize>4</threadPoolSize>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        ASSERT_NO_FATAL_FAILURE(startServer());
        shortenNetworkRetry(std::chrono::milliseconds(200));
        client = std::make_unique<testsupport::WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        // Each watch is there once its groups read through the hand-over of KDX/SportMode.
        for (const auto& watch : watches) {
            // Declared outside the polling lambda so that the last answer is still at hand for the
            // failure message when the wait runs out.
            Json answer;
            // The watches are waited for one after another, each with up to 60 seconds of its own
            // and a try every 100 milliseconds. These polls read the documents but write nothing,
            // so the tests may compare write counts with zero.
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    answer = request("GET", "kelvor://KDX/SportMode/" + watch->serial + "/groups");
                    return answer["Status"].int_value() == 200;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(100)))
                << watch->model << ": " << answer.dump();
        }
    }

    void TearDown() override {
        // The client goes first, then the simulated endpoints, and the server last. The client
        // pointer may still be null here if SetUp stopped early, which reset allows.
        client.reset();
        for (const auto& watch : watches) watch->endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    // The returned pointer stays valid while more watches are added: the vector may move its
    // unique_ptrs, but the watches themselves stay where they are on the heap.
    SimulatedWatch* add(const std::string& model, bool areas, bool utf8, const Json& document) {
        watches.push_back(std::make_unique<SimulatedWatch>(model, areas, utf8, document));
        return watches.back().get();
    }

    // Each request takes the next id, also the repeated polls of SetUp, so no two requests of this
    // client share one. Reads and deletes without content send an empty string as their body.
    Json request(const std::string& method, const std::string& uri, const Json& body = Json("")) {
        return client->request(++requestId, method, uri, body);
    }

    // The request through KDX/SportMode or LegacyDevice/SportMode; its status and reason.
    struct Expected {
        const char* method;
        // True sends the request through KDX/SportMode, false straight to LegacyDevice/SportMode.
        // The tables mix both so that the checks are seen to hold on either road.
        bool viaRoot;
        SimulatedWatch* watch;
        // What follows the serial, with its leading slash, such as "/groups/5".
        std::string path;
        Json body;
        int status;
        std::string reason;
    };
    // Sends the cases in order over the one client. The checks are expectations rather than
    // assertions, so a wrong answer is reported with its method and address and the remaining
    // cases still run.
    void expectAnswers(const std::vector<Expected>& cases) {
        for (const auto& c : cases) {
            const std::string uri =
                (c.viaRoot ? "kelvor://KDX/SportMode/" : "kelvor://LegacyDevice/SportMode/") +
                c.watch->serial + c.path;
            const Json answer = request(c.method, uri, c.body);
            EXPECT_EQ(answer["Status"].int_value(), c.status)
                << c.method << " " << uri << ": " << answer.dump();
            EXPECT_EQ(answer["Reason"].string_value(), c.reason)
                << c.method << " " << uri << ": " << answer.dump();
        }
    }

    std::vector<std::unique_ptr<SimulatedWatch>> watches;
    SimulatedWatch* moa = nullptr;
    SimulatedWatch* wren = nullptr;
    SimulatedWatch* egret = nullptr;
    SimulatedWatch* heron = nullptr;
    std::unique_ptr<testsupport::WsTestClient> client;
    int requestId = 0;
};

// A complete group body with all three mandatory fields, so a refusal of it must come from the
// name, the modes or the watch's limits. It carries no id: the path gives it.
Json group(const std::string& name, const Array& modes) {
    return Object{{"ActivityID", 3}, {"Name", name}, {"CustomModeIDs", modes}};
}

// Each letter is two bytes in UTF-8 and one in ISO-8859-1. So umlauts(16) is 32 bytes as sent but
// 16 as a watch without UTF-8 counts them, which tells the two ways of measuring apart.
std::string umlauts(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "\xC3\xA4";
    return text;
}

TEST_F(LegacySportModeWritesOverWebsocket, GroupsAreCheckedAgainstTheModelAndWritten) {
    const auto writesBefore = [](SimulatedWatch* watch) {
        return watch->memory->counts().documentWrites;
    };
    // Taken before the refusals and compared after them: a refused request must not have reached
    // the driver's write.
    const unsigned moaWrites = writesBefore(moa), egretWrites = writesBefore(egret);

    // Every case is refused, so each one meets the documents as SetUp made them. Limits are tried
    // one step beyond: 64 letters against 63 bytes, a sixth group on the Egret. On the Wren the
    // modes [1, 1] count as a multisport although both entries name the same mode.
    expectAnswers({
        {"POST", true, moa, "/groups/5", parse(R"({"Settings":{"CustomModeGroups":[]}})"), 400,
         "Missing mandatory field (ActivityID, Name or CustomModeIDs)"},
        {"POST", true, moa, "/groups/5", Object{{"Name", "A"}, {"CustomModeIDs", Array{1}}}, 400,
         "Missing mandatory field (ActivityID, Name or CustomModeIDs)"},
        {"POST", true, moa, "/groups/1", group("A", {1}), 400,
         "Custom mode group 1 already exists"},
        {"POST", false, moa, "/groups/5", group("A", {1, 9}), 400, "Custom mode 9 does not exist"},
        {"POST", true, moa, "/groups/5", group(std::string(64, 'm'), {1}), 400,
         "Name too long (max 63 bytes)"},
        {"POST", true, moa, "/groups/5",
         Object{{"ID", 6}, {"ActivityID", 3}, {"Name", "A"}, {"CustomModeIDs", Array{1}}}, 400,
         "Group id conflict"},
        {"PUT", true, moa, "/groups/7", Object{{"Name", "A"}}, 400,
         "Not allowed to PUT a group that does not exist yet"},
        {"DEL", true, moa, "/groups/7", "", 400, "Group 7 does not exist"},
        {"POST", true, wren, "/groups/2", group("A", {1, 1}), 400,
         "Device does not support multisports"},
        {"POST", false, egret, "/groups/6", group("A", {1, 2}), 400,
         "Device does not support multisports"},
        {"POST", true, egret, "/groups/6", group("A", {1}), 400,
         "Already max number of sport modes (5)"},
        // The watch takes ISO-8859-1: 17 letters are 17 bytes.
        {"POST", true, wren, "/groups/2", group(umlauts(17), {1}), 400,
         "Name too long (max 16 bytes)"},
        {"DEL", false, wren, "/groups/1", "", 403, "Not allowed to delete the last sport mode"},
    });
    EXPECT_EQ(writesBefore(moa), moaWrites);
    EXPECT_EQ(writesBefore(egret), egretWrites);

    // 16 letters fit a watch without UTF-8, and the new group is written to it.
    const std::uint32_t before = systemNow();
    // The Wren held one group, so the new one is found at index 1. Its name is compared in UTF-8,
    // which is how the JSON document keeps it whatever the watch itself takes.
    Json answer = request("POST", "kelvor://KDX/SportMode/" + wren->serial + "/groups/2",
                          group(umlauts(16), {1}));
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    EXPECT_EQ(wren->memory->held()["CustomModeGroups"][1]["Name"].string_value(), umlauts(16));

    // A second multisport on the Moa, answered with its modes' timestamps; a third is refused.
    answer =
        request("POST", "kelvor://KDX/SportMode/" + moa->serial + "/groups/4",
                Object{{"Settings", Object{{"CustomModeGroups", Array{group("Pair", {1, 2})}}}}});
    // Group 2 is the first multisport and "Pair" the second, which reaches the limit of two. This
    // time the group comes inside the Settings envelope, while the requests before sent it bare.
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    const Json body = answer["Body"];
    EXPECT_EQ(body["Group"]["ID"].int_value(), 4) << body.dump();
    const std::uint32_t stamped =
        static_cast<std::uint32_t>(body["Group"]["Timestamp"].uint_value());
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, systemNow());
    // 11, 12, 21 and 22 are the values from threeModes: writing a group stamps the group and
    // leaves the times of its modes alone.
    EXPECT_EQ(body["Modes"], parse(R"([{"ID": 1, "Timestamps": {"Settings": 11, "Displays": 12}},
                                        {"ID": 2, "Timestamps": {"Settings": 21,
                                                                 "Displays": 22}}])"))
        << body.dump();
    // The PUT adds no group but would turn group 1 from one mode into two, making a third
    // multisport, so it meets the same limit as the POST. Because it is refused, group 1 still
    // names mode 1 alone in the steps below.
    expectAnswers({{"POST", true, moa, "/groups/5", group("A", {1, 3}), 400,
                    "Already max amount of multisports (max 2)"},
                   {"PUT", false, moa, "/groups/1", Object{{"CustomModeIDs", Array{1, 3}}}, 400,
                    "Already max amount of multisports (max 2)"}});

    // A PUT merges into the group and answers the time it stamped.
    answer = request("PUT", "kelvor://LegacyDevice/SportMode/" + moa->serial + "/Groups/1",
                     Object{{"Name", "Jog"}});
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    const Json changed = moa->memory->held()["CustomModeGroups"][0];
    EXPECT_EQ(changed["Name"].string_value(), "Jog");
    // Sport was not in the request, so finding 7 here shows that the PUT merged rather than
    // replaced the group.
    EXPECT_EQ(changed["Sport"].int_value(), 7);
    EXPECT_EQ(changed["CustomModeIDs"], Json(Array{1}));
    EXPECT_EQ(changed["Timestamp"], answer["Body"]);
    // The group started with the timestamp 10, so this fails if the old time was kept.
    EXPECT_GE(changed["Timestamp"].uint_value(), before);

    // Deleting group 2 (modes 2 and 3) keeps mode 2, which group 4 names too.
    answer = request("DEL", "kelvor://KDX/SportMode/" + moa->serial + "/groups/2");
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    std::vector<std::int64_t> modes, groups;
    const Json held = moa->memory->held();
    for (const auto& mode : held["CustomModes"].array_items())
        modes.push_back(mode["CustomModeID"].int_value());
    for (const auto& kept : held["CustomModeGroups"].array_items())
        groups.push_back(kept["ID"].int_value());
    // Mode 3 was named by group 2 only and goes with it. Mode 2 stays through group 4 with its
    // modes [1, 2], and mode 1 was not part of the deleted group.
    EXPECT_EQ(modes, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(groups, (std::vector<std::int64_t>{1, 4}));
}

Json display(const Array& fields) { return Object{{"Fields", fields}}; }
Json field(const std::string& id, const Json& app = nullptr) {
    Object made{{"ID", id}};
    // Without an app the key is left out altogether instead of being written as null, so a plain
    // field holds nothing but its ID.
    if (app.type() != Json::NUL) made.emplace_back("KelvorApp", app);
    return made;
}
// Two calls with the same name give equal apps, and calls with different names differ in the name
// only. The tests use this to show one app several times or to ask for two.
Json app(const std::string& name) {
    return Object{{"ActivityID", 3}, {"Name", name}, {"Binary", Array{1, 2, 3, 4}}};
}

TEST_F(LegacySportModeWritesOverWebsocket, SettingsAndDisplaysAreCheckedAgainstTheModelAndWritten) {
    // The entries are empty because only their number matters: six is one more than a Fields array
    // may hold.
    const Array six = {Object{}, Object{}, Object{}, Object{}, Object{}, Object{}};
    // Array(5, ...) and Array(9, ...) with round brackets make that many copies of one display,
    // one over the limits of 4 and 8. The Center field is refused even though its Fields array is
    // empty: the key alone is enough. The Heron refuses a single app, while the Wren refuses only
    // the second.
    expectAnswers({
        {"PUT", true, moa, "/settings/1",
         parse(R"({"Settings":{"CustomModes":[{"Name":"A"},{"Name":"B"}]}})"), 400,
         "Invalid contract"},
        {"PUT", true, moa, "/settings/1", Object{{"CustomModeID", 2}}, 400, "Mode id conflict"},
        {"PUT", false, moa, "/settings/1", Object{{"Displays", Array{}}}, 400,
         "Displays not allowed among settings"},
        {"PUT", true, moa, "/settings/9", Object{{"Name", "Row"}}, 400,
         "Missing mandatory field (ActivityID or Name)"},
        {"PUT", true, egret, "/settings/6", Object{{"ActivityID", 3}, {"Name", "Row"}}, 400,
         "Already maximum amount of custom modes (max 5)"},
        {"PUT", true, wren, "/settings/1", Object{{"Name", umlauts(17)}}, 400,
         "Name too long (max 16 bytes)"},
        {"PUT", true, moa, "/displays/1", Object{{"Fields", Array{}}}, 400, "Invalid contract"},
        {"PUT", true, egret, "/displays/1", Array(5, display({field("Top")})), 400,
         "Too many displays (max 4)"},
        {"PUT", false, moa, "/displays/1", Array(9, display({field("Top")})), 400,
         "Too many displays (max 8)"},
        {"PUT", true, moa, "/displays/1",
         Array{display({field("Top"), field("Center"), field("Bottom"), field("Top")})}, 400,
         "Too many fields in display (max 3)"},
        {"PUT", true, moa, "/displays/1",
         Array{display({Object{{"ID", "Center"}, {"Fields", Array{}}}})}, 400,
         "Only Bottom field may contain Fields-element"},
        {"PUT", true, moa, "/displays/1",
         Array{display({Object{{"ID", "Bottom"}, {"Fields", six}}})}, 400,
         "Too many items in Fields-array (max 5)"},
        {"PUT", true, wren, "/displays/1",
         Array{display({field("Top", app("A")), field("Center", app("B"))})}, 400,
         "Too many Kelvor apps (max 1 requested 2)"},
        {"PUT", true, heron, "/displays/1", Array{display({field("Top", app("A"))})}, 400,
         "Kelvor apps not supported by the device"},
    });
    // Zero can be expected outright because the memories are new for this test and SetUp only read
    // from them.
    for (const auto& watch : watches) EXPECT_EQ(watch->memory->counts().documentWrites, 0u);

    // Settings in the envelope merge into the mode; the answer is the stamped time.
    const std::uint32_t before = systemNow();
    // The body brings a SettingsTimestamp of 5, which must not be stored: below, the held time
    // equals the answer and is no earlier than the moment before the request.
    Json answer = request("PUT", "kelvor://KDX/SportMode/" + moa->serial + "/settings/1",
                          parse(R"({"Settings":{"CustomModes":[{"Name":"Tempo",
                                                                 "SettingsTimestamp":5}]}})"));
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    Json mode = moa->memory->held()["CustomModes"][0];
    EXPECT_EQ(mode["Name"].string_value(), "Tempo");
    // AutoLap was not sent, so its old value shows that the rest of the mode was merged, not
    // replaced.
    EXPECT_EQ(mode["AutoLap"].int_value(), 1000);
    EXPECT_EQ(mode["SettingsTimestamp"], answer["Body"]);
    EXPECT_GE(mode["SettingsTimestamp"].uint_value(), before);

    // A bare body makes a new mode.
    answer = request("PUT", "kelvor://LegacyDevice/SportMode/" + moa->serial + "/settings/9",
                     Object{{"ActivityID", 4}, {"Name", "Row"}});
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    // The Moa held three modes, so the new one is at index 3. It has the id from the path, as the
    // body named none.
    mode = moa->memory->held()["CustomModes"][3];
    EXPECT_EQ(mode["CustomModeID"].int_value(), 9);
    EXPECT_EQ(mode["DisplaysTimestamp"].type(), Json::NUL);

    // One app shown on three fields counts once on a Wren.
    const Array shown = {
        display({field("Top", app("Timer")), field("Center"),
                 Object{{"ID", "Bottom"}, {"Fields", Array{Object{{"KelvorApp", app("Timer")}}}}}}),
        display({field("Top", app("Timer"))})};
    answer =
        request("PUT", "kelvor://KDX/SportMode/" + wren->serial + "/displays/1",
                Object{{"Settings", Object{{"CustomModes", Array{Object{{"Displays", shown}}}}}}});
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    mode = wren->memory->held()["CustomModes"][0];
    EXPECT_EQ(mode["Displays"], Json(shown));
    EXPECT_EQ(mode["DisplaysTimestamp"], answer["Body"]);
    // The name from oneGroup is still there: a displays write replaces the displays and their time
    // and leaves the settings of the mode as they were.
    EXPECT_EQ(mode["Name"].string_value(), "Run");

    // Displays for an id without a mode make a mode of displays only.
    answer = request("PUT", "kelvor://KDX/SportMode/" + egret->serial + "/displays/7",
                     Array{display({field("Top")})});
    ASSERT_EQ(answer["Status"].int_value(), 200) << answer.dump();
    // Index 5 follows the five modes the Egret started with.
    mode = egret->memory->held()["CustomModes"][5];
    // Compared as maps, so the order of the keys doesn't matter but an extra key would fail. That
    // rules out a made-up Name or ActivityID, and the null SettingsTimestamp says that no settings
    // were ever written for this mode.
    EXPECT_EQ(mode.map_items(), (Json::map{{"CustomModeID", 7},
                                           {"SettingsTimestamp", nullptr},
                                           {"DisplaysTimestamp", answer["Body"]},
                                           {"Displays", Array{display({field("Top")})}}}));
}

}  // namespace
}  // namespace KDX::test
