// The service's debug log and feedback archives over the WebSocket front end of the assembled
// server, the watch being the device simulator at the far end of a TCP route. The simulator's
// system-event log is scripted through sim/systemevent (tests/sim/SimSystemEvent.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "server/WatchOverWebsocket.h"
#include "support/LogCapture.h"
#include "support/ZipEntries.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using Entries = testsupport::ZipEntries;
using testsupport::zipEntries;
using Lines = std::vector<std::string>;
using ltjson::Json;
using test::readFile;

// 01.02.2024 10:00:00 local time, as seconds since 1970.
std::time_t firstOfFebruary() {
    // The tm fields have their own origins: the year counts from 1900, so 2024 is stored as 124,
    // and months count from 0, so 1 is February. The result is built from local time because the
    // expected log lines print local time, which keeps them true in whatever time zone the tests
    // run.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 1;
    local.tm_mday = 1;
    local.tm_hour = 10;
    // A negative value makes mktime work out itself whether daylight saving time applies.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Tests write script files for the simulator, send one request, then compare the answer or archive
// with the requests the simulator noted in the same folder.
class LogsOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-logs-", "LG", 4, {"systemevent"}));
        resourceUri = "kelvor://KDX/Logs";
        scripts = dir / "sim" / "systemevent";
    }

    // Replaces the whole file, so a second call with the same name drops the earlier script.
    void script(const std::string& name, const std::string& text) {
        std::ofstream((scripts / name).string(), std::ios::binary | std::ios::trunc) << text;
    }
    // The requests the watch took since the last call.
    Lines requests() {
        Lines lines;
        std::istringstream in(readFile(scripts / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        boost::system::error_code ignored;
        // Deleting the file is what limits the next call to newer requests. The error code
        // overload keeps a missing file from throwing.
        fs::remove(scripts / "requests", ignored);
        return lines;
    }
    // A PUT answered 200: the archive's entries.
    Entries archived(const Json& body) {
        // The checks here are EXPECT, as ASSERT cannot be used in a function that returns a value,
        // so the code runs on after a bad answer.
        const Json answer = call("PUT", "", body);
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        EXPECT_FALSE(answer["Body"]["LogId"].string_value().empty());
        const std::string uri = answer["Body"]["FileURI"].string_value();
        EXPECT_EQ(0u, uri.find("file://")) << answer.dump();
        return uri.size() > 7 ? zipEntries(uri.substr(7)) : Entries();
    }

    fs::path scripts;
};

TEST_F(LogsOverWebsocket, GetAnswersTheServicesDebugLog) {
    const Json answer = call("GET", "");
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ("output", answer["Body"]["Description"].string_value());
    EXPECT_NE(std::string::npos, answer["Body"]["Content"].string_value().find("[INFO] "));
}

TEST_F(LogsOverWebsocket, PutArchivesTheWatchesEventsAndDumpWithTheServicesFiles) {
    // Events 5, 6 and 7 lie 0, 61 and 3600 seconds after 10:00:00, hence 10:00:00, 10:01:01 and
    // 11:00:00 in the expected log.
    const long long at = static_cast<long long>(firstOfFebruary());
    script("events", std::to_string(5) + " " + std::to_string(at) + " 9216 text\n" + "6 " +
                         std::to_string(at + 61) + " 1280 lost fix\n" + "7 " +
                         std::to_string(at + 3600) + " 65535 odd\n");
    std::ofstream((dir / "sim" / "fsroot" / "wui-dump.bin").string(), std::ios::binary) << "dump";
    // The archived copy must have the user's value masked and both line breaks gone, while the
    // space before "n" stays.
    std::ofstream((dir / "data" / "tidewell_data.json").string())
        << "{\"user\": \"ann@example.com\",\n \"n\": 1}\n";
    // Lies in the same data directory as the collected file, so its absence shows that the
    // directory is not archived wholesale.
    std::ofstream((dir / "data" / "notes.txt").string()) << "not collected";
    std::ofstream((dir / "sim" / "attached.txt").string()) << "attached";

    const Entries archive = archived(Json::object{
        {"Serial", Json(serial)},
        {"Attachments", Json(Json::array{Json((dir / "sim" / "attached.txt").string())})}});

    // Reading goes on from the last number received plus one: after event 7 it asks for 8, gets
    // nothing and stops.
    EXPECT_EQ((Lines{"GET /Device/SystemEvent SequenceNumber=0",
                     "GET /Device/SystemEvent SequenceNumber=8"}),
              requests());
    // Stops the test here if the entry is missing, before at() would throw.
    ASSERT_EQ(1u, archive.count("systemevent-" + serial + ".log"));
    EXPECT_EQ(
        "#0005 01.02.2024 10:00:00 : EVT LOGGER : text\n"
        "#0006 01.02.2024 10:01:01 : ERR ACTIVITY : lost fix\n"
        "#0007 01.02.2024 11:00:00 : WTF <Unknown> : odd\n",
        archive.at("systemevent-" + serial + ".log"));
    EXPECT_EQ("dump", archive.at(serial + "-wui-dump.bin"));
    EXPECT_EQ("{\"user\": \"***\", \"n\": 1}", archive.at("tidewell_data.json"));
    EXPECT_EQ("attached", archive.at("attached.txt"));
    EXPECT_EQ(1u, archive.count("kelvorapp.log"));
    EXPECT_EQ(0u, archive.count("notes.txt"));
}

// A watch that answers its old events whatever it is asked holds the PUT no longer than one
// round more.
TEST_F(LogsOverWebsocket, AWatchRepeatingItsEventsIsAskedOnceMore) {
    script("events", "1 0 8192 first\n2 0 8192 second\n");
    script("repeat", "");
    testsupport::LogCapture log;
    const Entries archive = archived(Json::object{{"Serial", Json(serial)}});
    // The second answer again holds events 1 and 2, both below the 3 asked for, so there is no
    // third request. The events of the first round are still archived.
    EXPECT_EQ((Lines{"GET /Device/SystemEvent SequenceNumber=0",
                     "GET /Device/SystemEvent SequenceNumber=3"}),
              requests());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "No new system events from lattice device " + serial));
    EXPECT_EQ(1u, archive.count("systemevent-" + serial + ".log"));
}

// Only a connected middleware watch is asked: the serial goes into file names and a path.
TEST_F(LogsOverWebsocket, NoOtherSerialAsksAWatch) {
    // There are events to fetch, so a wrongly sent request would show both in the request list and
    // as an archive entry.
    script("events", "1 0 8192 first\n");
    for (const Json::object& body :
         {Json::object{}, Json::object{{"Serial", Json("")}},
          Json::object{{"Serial", Json("UNKNOWN1")}}, Json::object{{"Serial", Json("../..")}}}) {
        SCOPED_TRACE(Json(body).dump());
        const Entries archive = archived(body);
        EXPECT_TRUE(requests().empty());
        // Searches for the common part of the name, since the serial in it would differ from case
        // to case.
        for (const auto& entry : archive) {
            EXPECT_EQ(std::string::npos, entry.first.find("systemevent")) << entry.first;
        }
    }
}

TEST_F(LogsOverWebsocket, AWatchWithoutEventsOrDumpAddsNeither) {
    testsupport::LogCapture log;
    const Entries archive = archived(Json::object{{"Serial", Json(serial)}});
    // An empty first answer ends the reading at once, without a second request.
    EXPECT_EQ(Lines{"GET /Device/SystemEvent SequenceNumber=0"}, requests());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_INFO, "No system events"));
    for (const auto& entry : archive) {
        // Both the event log and the dump carry the serial in their entry names, so this one
        // search rules out either.
        EXPECT_EQ(std::string::npos, entry.first.find(serial)) << entry.first;
    }
}

}  // namespace
}  // namespace KDX
