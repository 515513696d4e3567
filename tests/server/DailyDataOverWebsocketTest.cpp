// A watch's sleep history and system events read by a client over the WebSocket front end of
// the assembled server, the watch being the device simulator at the far end of a TCP route.
// The simulator writes the file a test scripts (tests/sim/SimSleep.h) into its file system.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorProcess.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "kbem/KbemTestUtil.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/WatchOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using test::parsed;
using test::readFile;
using testsupport::waitFor;
using testsupport::WsTestClient;

// A text as the codec keeps it: ended by a zero byte.
std::vector<std::uint8_t> utf8(const std::string& value) {
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    bytes.push_back(0);
    return bytes;
}

// Sleep samples in the layout of the simulator's SLEEP247 descriptors.
struct SleepSample {
    std::string time;
    int quality = -1;
    std::uint32_t duration = 0;
    int sleepQuality = -1;
};

std::vector<std::uint8_t> sleepHistory(const std::vector<SleepSample>& samples) {
    MessageBuilder data("0102");
    for (const SleepSample& sample : samples) {
        data.chunk(1, utf8(sample.time));
        if (sample.quality >= 0) data.chunk(2, {static_cast<std::uint8_t>(sample.quality)});
        data.chunk(3, le(sample.duration, 4));
        if (sample.sleepQuality >= 0) {
            data.chunk(4, {static_cast<std::uint8_t>(sample.sleepQuality)});
        }
    }
    return data.bytes();
}

// System events in the layout of the simulator's SYSEVENTS descriptors.
struct SystemEvent {
    std::uint32_t time;
    std::uint16_t type;
    std::string text;
};

std::vector<std::uint8_t> systemEvents(const std::vector<SystemEvent>& events) {
    MessageBuilder data("0102");
    for (const SystemEvent& event : events) {
        data.chunk(1, le(event.time, 4)).chunk(2, le(event.type, 2)).chunk(3, utf8(event.text));
    }
    return data.bytes();
}

class DailyDataOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-daily-", "SL", 4, {"sleep"}));
        scripts = dir / "sim" / "sleep";
        fsroot = dir / "sim" / "fsroot";
    }

    // `count` GET requests for `uri`, all sent before any answer is read.
    void sendAtOnce(const std::string& uri, int count) {
        for (int i = 0; i < count; ++i) {
            client->send(Json::object{{"Type", "Request"},
                                      {"RequestId", ++requestId},
                                      {"Method", "GET"},
                                      {"Uri", uri},
                                      {"Body", Json("")}});
        }
    }

    // The watch took `count` requests and none found a file still present from another.
    void expectEachAskedAfresh(int count) {
        const std::vector<std::string> asked = requests();
        EXPECT_EQ(static_cast<std::size_t>(count), asked.size());
        for (const std::string& line : asked) {
            EXPECT_EQ(std::string::npos, line.find(" present")) << line;
        }
    }

    Json call(const std::string& uri, const Json& body = Json("")) {
        return client->request(++requestId, "GET", uri, body);
    }

    // What the watch answers for "sleep" or "analytics": the bytes it writes, or a status.
    void script(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream((scriptDir() / (name + ".kbm")).string(), std::ios::binary | std::ios::trunc)
            << std::string(bytes.begin(), bytes.end());
    }
    void scriptStatus(const std::string& name, int status) {
        std::ofstream((scriptDir() / (name + ".status")).string(), std::ios::trunc) << status;
    }
    const fs::path& scriptDir() const { return scripts; }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(scripts / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        boost::system::error_code ignored;
        fs::remove(scripts / "requests", ignored);
        return lines;
    }

    // Descriptor transfers the watch has begun.
    std::int64_t descriptorReads() {
        LT::Sync<JsonBody> sync(node, {}, 1, 0);
        const auto answer = sync.get("/net/" + serial + "/SimDescriptors/Reads", "", 10000);
        EXPECT_EQ(OK, answer.status());
        return answer.mBody["Content"].int_value();
    }

    std::string sw() const { return device->getDeviceInfo()["sw"].string_value(); }

    fs::path scripts;
    fs::path fsroot;
};

const char* const kSleepKey = "kelvor/kfl/247/sleep";

// The history is asked for with NewerThan, read, deleted on the watch and decoded; each sleep
// header's Quality becomes SleepQuality unless it has one, and the attributes become text.
TEST_F(DailyDataOverWebsocket, SleepHistoryReadDeletedAndConverted) {
    script("sleep", sleepHistory({{"2020-09-13T12:26:40.000+03:00", 80, 3600, -1},
                                  {"2020-09-14T12:26:40.000+03:00", 70, 1800, 75}}));
    const Json answer = call("kelvor://KDX/Sleep/" + serial + "/entries",
                             Json::object{{"NewerThan", Json(1600000000)}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(std::vector<std::string>{"GET /Daily/Sleep/Timeline/Data timestamp=1600000000 "
                                       "filename=tvxSlp.kbm"},
              requests());
    EXPECT_FALSE(fs::exists(fsroot / "tvxSlp.kbm"));
    EXPECT_TRUE(fs::exists(dir / "data" / "desc-store" / serial / sw() / "SLEEP247"));

    const Json& samples = answer["Body"]["Samples"];
    ASSERT_EQ(2u, samples.array_items().size()) << answer.dump();
    EXPECT_EQ("2020-09-13T12:26:40.000+03:00", samples[0]["TimeISO8601"].string_value());
    ASSERT_EQ(Json::STRING, samples[0]["Attributes"].type());
    const Json first = parsed(samples[0]["Attributes"].string_value());
    EXPECT_EQ((Json::map{{"SleepQuality", Json(80)}, {"Duration", Json(3600)}}),
              first[kSleepKey]["Header"].map_items());
    const Json second = parsed(samples[1]["Attributes"].string_value());
    EXPECT_EQ(
        (Json::map{{"Quality", Json(70)}, {"SleepQuality", Json(75)}, {"Duration", Json(1800)}}),
        second[kSleepKey]["Header"].map_items());

    // The descriptors come from the store now; a body without a number asks from 0.
    const std::int64_t reads = descriptorReads();
    EXPECT_EQ(200, call("kelvor://KDX/Sleep/" + serial + "/Entries",
                        Json::object{{"NewerThan", Json("soon")}})["Status"]
                       .int_value());
    EXPECT_EQ(std::vector<std::string>{"GET /Daily/Sleep/Timeline/Data timestamp=0 "
                                       "filename=tvxSlp.kbm"},
              requests());
    EXPECT_EQ(reads, descriptorReads());
}

// The watch's other answers, an empty or undecodable file, and the path errors whose text is
// the body.
TEST_F(DailyDataOverWebsocket, SleepFailuresAndPathErrors) {
    // Descriptors the codec refuses are dropped from memory and store, and read again.
    LT::Sync<JsonBody> sync(node, {}, 1, 0);
    ASSERT_EQ(
        OK,
        sync.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken":1})", 10000).status());
    script("sleep", sleepHistory({{"2020-09-13T12:26:40.000+03:00", 80, 3600, -1}}));
    const Json broken = call("kelvor://KDX/Sleep/" + serial + "/entries");
    EXPECT_EQ(500, broken["Status"].int_value()) << broken.dump();
    EXPECT_EQ("Failed to decode descriptors", broken["Reason"].string_value());
    EXPECT_FALSE(fs::exists(dir / "data" / "desc-store" / serial / sw() / "SLEEP247"));
    ASSERT_EQ(
        OK,
        sync.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken":0})", 10000).status());
    const std::int64_t reads = descriptorReads();
    EXPECT_EQ(200, call("kelvor://KDX/Sleep/" + serial + "/entries")["Status"].int_value());
    EXPECT_EQ(reads + 1, descriptorReads());
    requests();

    // A stale file on the watch shows that a 204 reads (and so deletes) nothing.
    std::ofstream((fsroot / "tvxSlp.kbm").string()) << "stale";
    struct Case {
        int deviceStatus;  // 0: the watch writes the scripted bytes and answers 201
        std::vector<std::uint8_t> bytes;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {204, {}, 204, "NO_CONTENT"},
        {200, {}, 500, "Empty KBEM"},
        {504, {}, 504, "Failed to read data"},
        {404, {}, 404, "Failed to read data"},
        {0, {}, 500, "Empty KBEM"},
        {0, {'N', 'O', 'P', 'E', '0', '1', '0', '2', 1, 1, 0}, 500, "Failed to decode data"},
    };
    for (const Case& c : cases) {
        boost::system::error_code ignored;
        fs::remove(scriptDir() / "sleep.status", ignored);
        if (c.deviceStatus != 0) scriptStatus("sleep", c.deviceStatus);
        script("sleep", c.bytes);
        const Json answer = call("kelvor://KDX/Sleep/" + serial + "/entries");
        EXPECT_EQ(c.status, answer["Status"].int_value()) << c.deviceStatus << answer.dump();
        EXPECT_EQ(c.error, answer["Reason"].string_value()) << c.deviceStatus << answer.dump();
        EXPECT_EQ(1u, requests().size()) << c.deviceStatus;
        if (c.deviceStatus == 204) {
            EXPECT_EQ("stale", readFile(fsroot / "tvxSlp.kbm"));
            EXPECT_EQ("", answer["Body"].string_value()) << answer.dump();
        }
    }

    const std::vector<std::pair<std::string, std::string>> paths = {
        {"", "invalid path - missing path parameters"},
        {"/" + serial, "invalid path - missing resource path"},
        {"/" + serial + "/entries/x", "invalid path - too many parameters"},
        {"/" + serial + "/naps", "invalid path - unknown resource"},
    };
    for (const auto& path : paths) {
        const Json answer = call("kelvor://KDX/Sleep" + path.first);
        EXPECT_EQ(400, answer["Status"].int_value()) << path.first;
        EXPECT_EQ(path.second, answer["Body"].string_value()) << answer.dump();
    }
    EXPECT_TRUE(requests().empty());
}

// Two requests at once for one watch: the second asks the watch only after the first has
// read and deleted the file both are written to.
TEST_F(DailyDataOverWebsocket, SleepRequestsForOneWatchDoNotShareTheFile) {
    script("sleep", sleepHistory({{"2020-09-13T12:26:40.000+03:00", 80, 3600, -1}}));
    const std::string uri = "kelvor://KDX/Sleep/" + serial + "/entries";
    constexpr int kRequests = 4;
    sendAtOnce(uri, kRequests);
    for (int i = 0; i < kRequests; ++i) {
        const Json answer = client->next(uri);
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(1u, answer["Body"]["Samples"].array_items().size()) << answer.dump();
    }
    expectEachAskedAfresh(kRequests);
}

// System events read from the watch's file, decoded unchanged and the file deleted; the
// descriptors are kept in memory only and not read again by the next request.
TEST_F(DailyDataOverWebsocket, SystemEventsDecodedWithDescriptorsInMemory) {
    script("analytics", systemEvents({{1600000000, 7, "reset"}, {1600000060, 9, "low battery"}}));
    const std::int64_t reads = descriptorReads();
    const Json answer = call("kelvor://KDX/Analytics/" + serial + "/SystemEvents");
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    const Json expected = parsed(R"([{"Time":1600000000,"Type":7,"Text":"reset"},)"
                                 R"({"Time":1600000060,"Type":9,"Text":"low battery"}])");
    ASSERT_EQ(2u, answer["Body"]["Events"].array_items().size()) << answer.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(expected[i].map_items(), answer["Body"]["Events"][i].map_items()) << i;
    }
    EXPECT_EQ(std::vector<std::string>{"GET /Analytics/Data filename=sysevt.kbm"}, requests());
    EXPECT_FALSE(fs::exists(fsroot / "sysevt.kbm"));
    EXPECT_EQ(reads + 1, descriptorReads());
    EXPECT_FALSE(fs::exists(dir / "data" / "desc-store" / serial / sw() / "SYSEVENTS"));

    EXPECT_EQ(200,
              call("kelvor://KDX/Analytics/" + serial + "/systemevents")["Status"].int_value());
    EXPECT_EQ(reads + 1, descriptorReads());
}

// The watch's other answers (each asked once), an empty or undecodable file, and the path
// errors.
TEST_F(DailyDataOverWebsocket, SystemEventFailuresAndPathErrors) {
    struct Case {
        int deviceStatus;  // 0: the watch writes the scripted bytes and answers 201
        std::vector<std::uint8_t> bytes;
        int status;
        std::string reason;
    };
    const std::string gotNone = "Analytics::Systemevents::get: Could not get events, code ";
    const std::vector<Case> cases = {
        {504, {}, 500, gotNone + "GATEWAY_TIMEOUT"},
        {404, {}, 404, gotNone + "NOT_FOUND"},
        {503, {}, 503, gotNone + "SERVICE_UNAVAILABLE"},
        {200, {}, 500, gotNone + "OK"},
        {204, {}, 204, "NO_CONTENT"},
        {0, {}, 204, "Empty systemevents"},
        {0, {'N', 'O', 'P', 'E', '0', '1', '0', '2', 1, 1, 0}, 500, "Failed to decode events"},
    };
    for (const Case& c : cases) {
        boost::system::error_code ignored;
        fs::remove(scriptDir() / "analytics.status", ignored);
        if (c.deviceStatus != 0) scriptStatus("analytics", c.deviceStatus);
        script("analytics", c.bytes);
        const Json answer = call("kelvor://KDX/Analytics/" + serial + "/systemevents");
        EXPECT_EQ(c.status, answer["Status"].int_value()) << c.deviceStatus << answer.dump();
        EXPECT_EQ(c.reason, answer["Reason"].string_value()) << c.deviceStatus;
        EXPECT_EQ(1u, requests().size()) << c.deviceStatus;
        EXPECT_FALSE(fs::exists(fsroot / "sysevt.kbm")) << c.deviceStatus;
    }
    // Events that did not decode dropped the descriptors: the next request reads them again.
    const std::int64_t reads = descriptorReads();
    fs::remove(scriptDir() / "analytics.status");
    script("analytics", systemEvents({{1600000000, 7, "reset"}}));
    EXPECT_EQ(200,
              call("kelvor://KDX/Analytics/" + serial + "/systemevents")["Status"].int_value());
    EXPECT_EQ(reads + 1, descriptorReads());
    requests();

    const std::vector<std::pair<std::string, std::string>> paths = {
        {"", "invalid path - no serial"},
        {"/" + serial, "invalid resource"},
        {"/" + serial + "/systemevents/x", "invalid resource"},
    };
    for (const auto& path : paths) {
        const Json answer = call("kelvor://KDX/Analytics" + path.first);
        EXPECT_EQ(404, answer["Status"].int_value()) << path.first;
        EXPECT_EQ(path.second, answer["Reason"].string_value()) << answer.dump();
    }
    EXPECT_TRUE(requests().empty());
}

// As for sleep: overlapping requests for one watch never find another's file.
TEST_F(DailyDataOverWebsocket, SystemEventRequestsForOneWatchDoNotShareTheFile) {
    script("analytics", systemEvents({{1600000000, 7, "reset"}}));
    const std::string uri = "kelvor://KDX/Analytics/" + serial + "/systemevents";
    constexpr int kRequests = 4;
    sendAtOnce(uri, kRequests);
    for (int i = 0; i < kRequests; ++i) {
        const Json answer = client->next(uri);
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    }
    expectEachAskedAfresh(kRequests);
}

}  // namespace
}  // namespace KDX
