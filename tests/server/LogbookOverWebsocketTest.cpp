// The logbook of a watch read and written by a client over the WebSocket front end of the
// assembled server, the watch being the device simulator at the far end of a TCP route. The
// simulator keeps its logbook in a folder the tests fill and read (tests/sim/SimLogbook.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include "SimDescriptors.h"
#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Lattice.h"
#include "platform/heatshrink/HeatshrinkEncoder.h"
#include "resources/data/LogbookDecoder.h"
#include "resources/data/MoveFixture.h"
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

// A move of `samples` samples as the watch keeps it: its descriptors apart, then the data.
std::vector<std::uint8_t> moveDescriptors() {
    return MessageBuilder("0102")
        .descriptor(1, {"<PTH>Samples+Sample.Time", "<FRM>uint32"})
        .descriptor(2, {"<PTH>Samples.Sample.HR", "<FRM>uint8"})
        .bytes();
}

std::vector<std::uint8_t> moveData(int samples, int firstHr = 100) {
    MessageBuilder data("0102");
    for (int i = 0; i < samples; ++i) {
        data.chunk(1, le(static_cast<std::uint64_t>(1000 + i), 4))
            .chunk(2, {static_cast<std::uint8_t>(firstHr + i % 50)});
    }
    return data.bytes();
}

// What the decoder itself makes of the whole move.
std::string decoded(const std::vector<std::uint8_t>& data, bool summary = false) {
    LogbookDecoder decoder;
    EXPECT_TRUE(decoder.setDescriptors(moveDescriptors()));
    const Response answer = summary ? decoder.decodeSummary(data) : decoder.decodeData(data);
    EXPECT_EQ(OK, answer.status());
    return answer.message();
}

class LogbookOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        resourceUri = "kelvor://KDX/Logbook/";
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-logbook-", "LB", 2, {"logbook"}));
        logbook = dir / "sim" / "logbook";
    }

    void write(const std::string& name, const std::string& text) {
        fs::create_directories((logbook / name).parent_path());
        std::ofstream((logbook / name).string(), std::ios::binary | std::ios::trunc) << text;
    }
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        write(name, std::string(bytes.begin(), bytes.end()));
    }
    void remove(const std::string& name) {
        boost::system::error_code ignored;
        fs::remove(logbook / name, ignored);
    }
    // The move's descriptors and data on the watch.
    void storeMove(int id, const std::vector<std::uint8_t>& data) {
        write(std::to_string(id) + "/Descriptors", moveDescriptors());
        write(std::to_string(id) + "/Data", data);
    }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(logbook / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        remove("requests");
        return lines;
    }

    // Descriptor transfers the watch began since the last look at its requests.
    int descriptorReads() {
        int reads = 0;
        for (const std::string& line : requests()) {
            if (line.rfind("GET /Logbook/byId/", 0) == 0 &&
                line.find("/Descriptors offset=0") != std::string::npos) {
                ++reads;
            }
        }
        return reads;
    }

    std::shared_ptr<Device> watch() {
        const auto connector =
            std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
        return connector ? connector->findDevice(serial) : nullptr;
    }

    fs::path logbook;
};

// The entry list: pages joined in order, each asked for after the last id received; the
// memory list first, the logbook's own where the watch has none; device refusals passed on.
TEST_F(LogbookOverWebsocket, EntryPagesAreJoinedInOrder) {
    struct Case {
        const char* name;
        const char* memEntries;  // null: none (404)
        const char* entries;
        int status;
        std::vector<int> ids;
        const char* reason;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        {"pages of the logbook's list",
         nullptr,
         "100 1,2\n100 3\n200 4\n",
         200,
         {1, 2, 3, 4},
         "",
         {"GET /Mem/Logbook/Entries", "GET /Logbook/Entries", "GET /Logbook/Entries StartAfterId=2",
          "GET /Logbook/Entries StartAfterId=3"}},
        {"the memory list in one page",
         "200 7,8",
         "200 1",
         200,
         {7, 8},
         "",
         {"GET /Mem/Logbook/Entries"}},
        {"a refusal is passed on", "400", "200 1", 400, {}, "", {"GET /Mem/Logbook/Entries"}},
        {"a page of more without entries",
         nullptr,
         "100 1\n100\n",
         500,
         {},
         "Invalid response",
         {"GET /Mem/Logbook/Entries", "GET /Logbook/Entries",
          "GET /Logbook/Entries StartAfterId=1"}},
        {"the same page again",
         nullptr,
         "100 1,2\n",
         500,
         {},
         "Invalid response",
         {"GET /Mem/Logbook/Entries", "GET /Logbook/Entries",
          "GET /Logbook/Entries StartAfterId=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remove("mem/entries");
        if (c.memEntries) write("mem/entries", c.memEntries);
        write("entries", c.entries);
        requests();
        const Json answer = call("GET", serial + "/entries");
        EXPECT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        if (*c.reason) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << answer.dump();
        }
        EXPECT_EQ(c.asked, requests());
        if (c.status != 200) continue;
        const Json& elements = answer["Body"]["elements"];
        ASSERT_EQ(c.ids.size(), elements.array_items().size()) << answer.dump();
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(c.ids[i], elements[i]["Id"].int_value());
            // Members the service does not look at are passed on.
            EXPECT_EQ(1600000000 + c.ids[i], elements[i]["ModificationTime"].int_value());
        }
    }
}

// A broken data download keeps what arrived and goes on from there; the four kept last stay,
// the oldest goes.
TEST_F(LogbookOverWebsocket, ABrokenDownloadResumesWhereItBroke) {
    const std::vector<std::uint8_t> data = moveData(400);
    ASSERT_GT(data.size(), 2000u);
    for (int id = 1; id <= 5; ++id) {
        storeMove(id, data);
        write(std::to_string(id) + "/Data.break", "1000");
    }
    const Json broken = call("GET", serial + "/byid/1/data");
    EXPECT_EQ(500, broken["Status"].int_value()) << broken.dump();
    EXPECT_EQ("Failed to read data", broken["Reason"].string_value()) << broken.dump();
    remove("1/Data.break");
    requests();
    const Json resumed = call("GET", serial + "/byid/1/data");
    EXPECT_EQ(200, resumed["Status"].int_value()) << resumed.dump();
    EXPECT_EQ(parsed(decoded(data)), resumed["Body"]);
    const std::vector<std::string> asked = requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ("GET /Mem/Logbook/byId/1/Data offset=1000", asked.front());

    // Move 1 breaks again, then four others: the next attempt at move 1 starts afresh.
    write("1/Data.break", "1000");
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(
            500,
            call("GET", serial + "/byid/" + std::to_string(id) + "/data")["Status"].int_value());
    }
    remove("1/Data.break");
    requests();
    const Json again = call("GET", serial + "/byid/1/data");
    EXPECT_EQ(200, again["Status"].int_value()) << again.dump();
    EXPECT_EQ(parsed(decoded(data)), again["Body"]);
    EXPECT_EQ("GET /Mem/Logbook/byId/1/Data offset=0", requests().front());
}

// A recorded move decodes with its altitudes fixed, also when the watch packed it; the answer
// can go to a file instead.
TEST_F(LogbookOverWebsocket, MoveDataDecodesAlsoPackedAndIntoAFile) {
    const std::vector<std::uint8_t> data = movefixture::data();
    write("1/Descriptors", movefixture::descriptors());
    write("1/Data", data);
    write("2/Descriptors", movefixture::descriptors());
    write("2/Data", platform::HeatshrinkEncoder::encode(data, 7, 5));
    write("3/Descriptors", movefixture::descriptors());
    write("3/Data", platform::HeatshrinkEncoder::encode(data, 6, 5));
    for (const char* id : {"1", "2", "3"}) {
        SCOPED_TRACE(id);
        const Json answer = call("GET", serial + "/byid/" + id + "/data");
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(parsed(movefixture::kJson), answer["Body"]);

        // The URI form wins over the plain form and writes the JSON exactly where it says.
        const fs::path target = dir / (std::string(id) + ".json");
        const Json written =
            call("GET", serial + "/byid/" + id + "/data",
                 Json::object{{"ToFileURI", "file://" + target.string()}, {"ToFile", "b.json"}});
        EXPECT_EQ(200, written["Status"].int_value()) << written.dump();
        EXPECT_EQ(Json(""), written["Body"]) << written.dump();
        EXPECT_EQ(movefixture::kJson, readFile(target));
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "b.json"));
    // The plain form lies in the data directory.
    const Json plain = call("GET", serial + "/byid/1/data", Json::object{{"ToFile", "b.json"}});
    EXPECT_EQ(200, plain["Status"].int_value()) << plain.dump();
    EXPECT_EQ(movefixture::kJson, readFile(dir / "data" / "b.json"));

    // A move without data decodes to an empty object.
    write("5/Descriptors", movefixture::descriptors());
    write("5/Data", std::string());
    EXPECT_EQ(Json(Json::object{}), call("GET", serial + "/byid/5/data")["Body"]);

    write("4/Descriptors", movefixture::descriptors());
    write("4/Data", std::string("not a packed move"));
    const Json unpacked = call("GET", serial + "/byid/4/data");
    EXPECT_EQ(500, unpacked["Status"].int_value()) << unpacked.dump();
    EXPECT_EQ("Failed to unpack HeatShrink", unpacked["Reason"].string_value());
}

// The move descriptors are read from the watch once per software version and kept in the
// store, which serves them after a restart; descriptors that do not decode are dropped and
// read from the watch again.
TEST_F(LogbookOverWebsocket, DescriptorsAreReadOnceAndKeptInTheStore) {
    const std::vector<std::uint8_t> descriptors = movefixture::descriptors();
    for (const char* id : {"1", "2"}) {
        write(std::string(id) + "/Descriptors", descriptors);
        write(std::string(id) + "/Data", movefixture::data());
    }
    descriptorReads();
    EXPECT_EQ(200, call("GET", serial + "/byid/1/data")["Status"].int_value());
    EXPECT_EQ(200, call("GET", serial + "/byid/2/data")["Status"].int_value());
    EXPECT_EQ(1, descriptorReads());
    const fs::path stored = dir / "data" / "desc-store" / serial / "2.4.1" / "MOVE";
    EXPECT_EQ(std::string(descriptors.begin(), descriptors.end()), readFile(stored));

    disconnect();
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(parsed(movefixture::kJson), call("GET", serial + "/byid/1/data")["Body"]);
    EXPECT_EQ(0, descriptorReads());

    std::ofstream(stored.string(), std::ios::trunc) << "not descriptors";
    disconnect();
    ASSERT_NO_FATAL_FAILURE(connect());
    const Json refused = call("GET", serial + "/byid/1/data");
    EXPECT_EQ(500, refused["Status"].int_value()) << refused.dump();
    EXPECT_EQ("Failed to decode descriptors", refused["Reason"].string_value());
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(0, descriptorReads());
    EXPECT_EQ(parsed(movefixture::kJson), call("GET", serial + "/byid/1/data")["Body"]);
    EXPECT_EQ(1, descriptorReads());
}

// A device of the sensor family keeps its descriptors in memory only, and loses them when it
// disconnects: once back, they are read again.
TEST_F(LogbookOverWebsocket, SensorDescriptorsGoWhenTheDeviceDisconnects) {
    write("1/Descriptors", movefixture::descriptors());
    write("1/Data", movefixture::data());
    const auto sensor = [&] {
        const auto device = watch();
        ASSERT_NE(device, nullptr);
        device->updateInfo({{"hwCompatibilityId", Json("C")}});
        ASSERT_TRUE(device->isLumiframe());
    };
    ASSERT_NO_FATAL_FAILURE(sensor());
    descriptorReads();
    EXPECT_EQ(200, call("GET", serial + "/byid/1/data")["Status"].int_value());
    EXPECT_EQ(200, call("GET", serial + "/byid/1/data")["Status"].int_value());
    EXPECT_EQ(1, descriptorReads());
    EXPECT_FALSE(fs::exists(dir / "data" / "desc-store" / serial));

    const auto connector =
        std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
    const std::string address = "127.0.0.1:" + std::to_string(simPort);
    ASSERT_TRUE(node->removeRoute(serial, LT::ConnectionType::Tcp, address));
    ASSERT_TRUE(waitFor([&] {
        const auto device = watch();  // once: the device may go between two looks
        return !device || !device->connected();
    }));
    connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, serial, "Simulator", address, address);
    std::map<std::string, ltjson::Json> options;
    ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, address, options));
    ASSERT_TRUE(waitFor([&] {
        const auto device = watch();
        return device && device->connected();
    }));
    ASSERT_NO_FATAL_FAILURE(sensor());
    descriptorReads();
    EXPECT_EQ(parsed(movefixture::kJson), call("GET", serial + "/byid/1/data")["Body"]);
    EXPECT_EQ(1, descriptorReads());
}

// Paths of the plain form stay inside the data directory; the URI form names an absolute path
// and never writes through a symbolic link or into anything but a regular file.
TEST_F(LogbookOverWebsocket, FileTargetsOutsideTheirBoundsAreRefused) {
    storeMove(3, moveData(10));
    write("3/Summary", moveData(1));
    const fs::path outside = dir / "outside.json";
    fs::create_symlink(outside, dir / "data" / "link.json");
    fs::create_directories(dir / "folder.json");
    struct Case {
        const char* resource;
        Json body;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"data", Json::object{{"ToFile", ""}}, 400, "Invalid ToFile value"},
        {"data", Json::object{{"ToFile", 5}}, 400, "Invalid ToFile value"},
        {"data", Json::object{{"ToFileURI", Json::object{}}}, 400, "Invalid ToFileURI value"},
        {"data", Json::object{{"ToFile", "../outside.json"}}, 400,
         "Failed to open file for the data"},
        {"data", Json::object{{"ToFile", outside.string()}}, 400,
         "Failed to open file for the data"},
        {"data", Json::object{{"ToFileURI", "file://outside.json"}}, 400,
         "Failed to open file for the data"},
        {"data", Json::object{{"ToFile", "link.json"}}, 400, "Failed to open file for the data"},
        {"data", Json::object{{"ToFileURI", "file://" + (dir / "folder.json").string()}}, 400,
         "Failed to open file for the data"},
        {"summary", Json::object{{"ToFile", "../outside.json"}}, 400,
         "Failed to open file for the summary"},
        {"tofile", Json::object{{"DataFile", "ok.json"}, {"SummaryFile", "sub/../../x.json"}}, 400,
         "Failed to open file for the summary"},
        {"tofile", Json::object{{"SummaryFileURI", 1}}, 400, "Invalid SummaryFileURI value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const Json answer = call("GET", serial + "/byid/3/" + c.resource, c.body);
        EXPECT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        if (*c.reason) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << answer.dump();
        }
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(dir / "data" / "link.json"));
    // Leave nothing half-written behind.
    for (fs::directory_iterator it(dir / "data"), end; it != end; ++it) {
        EXPECT_EQ(std::string::npos, it->path().string().find(".part")) << it->path();
    }

    // Both files at once; without any file named the watch is not asked at all.
    const Json both = call("GET", serial + "/byid/3/tofile",
                           Json::object{{"DataFile", "d.json"},
                                        {"SummaryFileURI", "file://" + (dir / "s.json").string()}});
    EXPECT_EQ(200, both["Status"].int_value()) << both.dump();
    EXPECT_EQ(decoded(moveData(10)), readFile(dir / "data" / "d.json"));
    EXPECT_EQ(decoded(moveData(1), true), readFile(dir / "s.json"));
    requests();
    for (const Json& body : {Json(""), Json(Json::object{})}) {
        EXPECT_EQ(200, call("GET", serial + "/byid/3/tofile", body)["Status"].int_value());
    }
    EXPECT_TRUE(requests().empty());
}

// The synced mark lives in bits 0 and 1 of the move's flags; the other bits stay. A summary
// the watch has no resource for is read from its file.
TEST_F(LogbookOverWebsocket, SyncedFlagsAndTheSummaryFile) {
    write("1/Flags", "4");
    EXPECT_EQ(Json(false), call("GET", serial + "/byid/1/synced")["Body"]);
    requests();
    Json answer = call("PUT", serial + "/byid/1/synced", Json::object{{"State", true}});
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("7", readFile(logbook / "1" / "Flags"));
    EXPECT_EQ((std::vector<std::string>{"GET /Logbook/byId/1/Flags",
                                        "PUT /Logbook/byId/1/Flags flags=7"}),
              requests());
    EXPECT_EQ(Json(true), call("GET", serial + "/byid/1/synced")["Body"]);
    requests();
    answer = call("PUT", serial + "/byid/1/synced", Json::object{{"State", true}});
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(std::vector<std::string>{"GET /Logbook/byId/1/Flags"}, requests());
    answer = call("PUT", serial + "/byid/1/synced", Json::object{{"State", "true"}});
    EXPECT_EQ(400, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("State-parameter missing or invalid type", answer["Reason"].string_value());
    answer = call("PUT", serial + "/byid/1/synced", Json::object{{"State", false}});
    EXPECT_EQ("4", readFile(logbook / "1" / "Flags"));
    EXPECT_EQ(404, call("GET", serial + "/byid/2/synced")["Status"].int_value());

    // Move 300 has no summary resource: logs/12c/summary.kbm has it.
    const std::vector<std::uint8_t> summary = moveData(3, 60);
    write("300/Descriptors", moveDescriptors());
    fs::create_directories(dir / "sim" / "fsroot" / "logs" / "12c");
    std::ofstream((dir / "sim" / "fsroot" / "logs" / "12c" / "summary.kbm").string(),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(summary.data()),
               static_cast<std::streamsize>(summary.size()));
    answer = call("GET", serial + "/byid/300/summary");
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(parsed(decoded(summary, true)), answer["Body"]);
    answer = call("GET", serial + "/byid/301/summary");
    EXPECT_EQ(404, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("Failed to read summary", answer["Reason"].string_value());
}

// Log headers given as JSON reach the watch encoded with its header descriptors.
TEST_F(LogbookOverWebsocket, LogHeadersAreWrittenEncoded) {
    const std::string headers =
        R"({"Headers":[{"ActivityType":3,"Distance":5000,"Duration":3600,"Id":12,)"
        R"("Synced":0,"TimeISO8601":"2020-09-13T10:00:00"}]})";
    Json answer = call("PUT", serial + "/entries", parsed(headers));
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    const std::string written = readFile(logbook / "Header");
    BKFL::KflParser codec;
    const std::vector<std::uint8_t> descriptors =
        lattice::peer::SimDescriptors::descriptorSet("MOVE_HEADERS");
    codec.decode(descriptors.data(), descriptors.size());
    std::ostringstream decoded;
    codec.decodeToJson(written.data(), written.size(), decoded, false);
    EXPECT_EQ(headers, decoded.str());

    // Nothing of the body the descriptors know: nothing is sent.
    remove("Header");
    answer = call("PUT", serial + "/entries", Json::object{{"Other", 1}});
    EXPECT_EQ(400, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("No valid Logbook entries", answer["Reason"].string_value());
    EXPECT_FALSE(fs::exists(logbook / "Header"));
}

// What a path below the node asks for, whatever the letter case of its words.
TEST_F(LogbookOverWebsocket, PathsTheNodeServes) {
    write("1/Flags", "3");
    write("entries", "200 1");
    struct Case {
        const char* method;
        std::string path;
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {"GET", serial + "/ENTRIES", 200, ""},
        {"GET", "/entries", 404, "invalid path - no serial"},
        {"GET", "", 404, "invalid path - no serial"},
        {"GET", serial + "/byid/1", 404, "invalid resource"},
        {"GET", serial + "/byid/1/other", 404, "invalid resource"},
        {"GET", serial + "/ById/1/Synced", 200, ""},
        {"GET", serial + "/byid/1/synced/x", 404, "invalid resource"},
        {"GET", serial + "/status", 404, "invalid resource"},
        {"PUT", serial + "/status", 200, ""},
        {"PUT", serial + "/byid/1/data", 404, "invalid resource"},
        {"GET", serial + "/other", 404, "invalid resource"},
        {"GET", serial + "/entries//", 404, "invalid resource"},
        // A move id that would put parameters into the device's path.
        {"GET", serial + "/byid/1%3Foffset=5/synced", 404, "invalid resource"},
        {"POST", serial + "/entries", 501, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Json answer = call(c.method, c.path);
        EXPECT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        if (*c.reason) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << answer.dump();
        }
    }
}

}  // namespace
}  // namespace KDX
