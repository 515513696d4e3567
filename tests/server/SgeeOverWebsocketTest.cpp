// Ephemeris for a legacy GPS watch through the whole assembly: the check fetches the orbit files
// from the web service (the local stand-in) and compares them with the watch's ephemeris ages,
// the update writes them to the watch and reports its outcome as a status event.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"
#include "sim/webservice/WebServiceStub.h"

#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::WsTestClient;
using Bytes = std::vector<std::uint8_t>;

// The shipped "Kelvor Strata" row of the "Wren" class on a network port, taking GLONASS too.
void writeCatalogue(const fs::path& to, std::uint16_t port) {
    writeNetworkCatalogue(
        to, port, "Wren", {"Kelvor Strata"},
        [](boost::property_tree::ptree& row) { row.put("options.glonass.download", "true"); });
}

// An orbit file published on that day.
Bytes orbitFile(int year, int month, int day, std::uint8_t fill) {
    // The fill byte tells the two kinds of file apart in later comparisons. Only bytes 6 to 9
    // carry meaning here: the year with its high byte first, then month and day, so 2023 (0x07E7)
    // is stored as 0x07, 0xE7.
    Bytes bytes(300, fill);
    bytes[6] = static_cast<std::uint8_t>(year >> 8);
    bytes[7] = static_cast<std::uint8_t>(year);
    bytes[8] = static_cast<std::uint8_t>(month);
    bytes[9] = static_cast<std::uint8_t>(day);
    return bytes;
}

// The watch's ephemeris age record.
Bytes age(int year, int month, int day) {
    // The year goes low byte first here, the reverse of the orbit file: 2023 becomes 0xE7, 0x07.
    // Swapping the two orders would make the dates incomparable.
    return {1,
            static_cast<std::uint8_t>(year),
            static_cast<std::uint8_t>(year >> 8),
            static_cast<std::uint8_t>(month),
            static_cast<std::uint8_t>(day),
            0,
            0,
            0,
            0};
}

// The file travels base64-coded because its raw bytes could not stand in a JSON string.
std::string route(const std::string& path, const Bytes& bytes) {
    return Json(Json::object{{"path", path}, {"base64", webstub::base64(bytes)}}).dump();
}

// Puts a simulated watch on a local port behind the assembled server, a stub in place of the web
// service, and a WebSocket client in front. A test sets what the stub serves and what the watch
// replies, then sends checks and updates through the client. Updates are answered before they are
// done, so their outcome is read from status events on a second connection.
class SgeeOverWebsocket : public ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-sgee-");
        // The process id keeps the serials of test processes running side by side apart: 123456
        // gives WRSGE23456.
        serial = "WRSGE" + std::to_string(getpid() % 100000);
        device = std::make_unique<legacysim::SimNspDevice>(wrenIdentity(serial));
        watch.attach(*device);
        // Against files of 1 May 2023, reply 21 is a day older and reply 41 is of the same day, so
        // at first only the GPS file is news to the watch.
        watch.setReply(21, age(2023, 4, 30));
        watch.setReply(41, age(2023, 5, 1));
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);

        useSettings(
            "<threadPoolSize>3</threadPoolSize><latticeEnabled>false</latticeEnabled>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        // Both configuration files must be in place before startServer, which initialises the
        // legacy service from this folder.
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        // A fatal assertion inside a helper returns from that helper only; the wrapper makes it
        // end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(writeCatalogue(dir / "data" / "Devices.xml", simPort));
        ASSERT_NO_FATAL_FAILURE(startServer());
        // The watch starts to listen only after the server is up, so an early connection attempt
        // may find nobody there. The short retry keeps the wait below from depending on a long
        // pause.
        shortenNetworkRetry(std::chrono::milliseconds(200));
        ASSERT_TRUE(endpoint->listen(simPort));
        client = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        // The connection is made in the background, so the registry is polled until it lists the
        // serial with a record. A check sent earlier could meet a device that is not there yet.
        ASSERT_TRUE(testsupport::waitFor([&] {
            const auto answer = client->request(++id, "GET", "kelvor://KDX/ConnectedDevices");
            return answer["Body"][serial].type() == Json::OBJECT;
        }));
    }

    // Runs even when SetUp stopped halfway, hence the test for an endpoint. The client and the
    // watch go first, then the base class stops the server and removes the folder.
    void TearDown() override {
        client.reset();
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    // Replaces the whole list of routes. An empty file gets no route, so a request for it is
    // answered with 404.
    void serve(const Bytes& gps, const Bytes& glonass) {
        std::string routes = "[";
        if (!gps.empty()) routes += route("/devices/gpsorbit/binary", gps);
        if (!glonass.empty()) {
            // The comma is needed only when a GPS route precedes this one; otherwise the list
            // would not be valid JSON.
            routes += (gps.empty() ? "" : ",") + route("/devices/glonassorbit/binary", glonass);
        }
        stub.setRoutes(routes + "]");
    }

    Json version(const std::string& who, bool forced = false) {
        return client->request(++id, "GET", "kelvor://KDX/SGEE/Version",
                               Json::object{{"Serial", who},
                                            {"AppKey", "key"},
                                            {"ServerUri", stub.httpUrl()},
                                            {"Forced", forced}});
    }
    // The URIs are passed on as given, so a test can send an empty string, a plain path or a file
    // URI.
    Json update(const Json& gps, const Json& glonass) {
        return client->request(
            ++id, "POST", "kelvor://KDX/SGEE",
            Json::object{
                {"Serial", serial}, {"GPSSGEEFileURI", gps}, {"GlonassSGEEFileURI", glonass}});
    }

    // A connection of its own keeps events apart from the answers to the client's requests.
    // Subscribe before the update whose outcome is wanted, or its event may be missed.
    std::unique_ptr<WsTestClient> subscribe() {
        auto listener = std::make_unique<WsTestClient>(port);
        EXPECT_TRUE(listener->waitOpen());
        const Json answer = listener->request(1, "POST", "kelvor://KDX/EventListener",
                                              Json::object{{"Uri", "KDX/SGEE/Status"}});
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        return listener;
    }
    // Skips messages of other kinds. If no status event comes, the result stays an empty Json and
    // the caller's comparison fails.
    static Json nextStatus(WsTestClient& listener) {
        Json event;
        listener.waitMessage([&](const Json& message) {
            if (message["Body"]["Uri"].string_value().find("SGEE/Status") == std::string::npos)
                return false;
            // The outer body is the event with its Uri, the inner one the status itself.
            event = message["Body"]["Body"];
            return true;
        });
        return event;
    }

    fs::path kept(const char* name) const { return fs::absolute(dir / "data" / name); }
    std::string uri(const char* name) const { return "file://" + kept(name).string(); }
    Bytes keptBytes(const char* name) const {
        const std::string text = readFile(kept(name));
        return Bytes(text.begin(), text.end());
    }

    // Declared ahead of the endpoint built on it, so that it is destroyed after the endpoint.
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    webstub::WebServiceStub stub;
    std::unique_ptr<WsTestClient> client;
    int id = 0;
};

TEST_F(SgeeOverWebsocket, TheCheckKeepsTheFilesAndTheUpdateWritesThemToTheWatch) {
    const Bytes gps = orbitFile(2023, 5, 1, 0x11);
    const Bytes glonass = orbitFile(2023, 5, 1, 0x22);
    serve(gps, glonass);

    // The watch's GPS ephemeris is a day older than the file.
    Json answer = version(serial);
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    // The GPS file alone makes the answer available, yet the URIs of both files are given.
    EXPECT_EQ(Json(Json::object{{"Serial", serial},
                                {"Available", true},
                                {"GPSSGEEFileURI", uri("sgee.7d")},
                                {"GlonassSGEEFileURI", uri("glonass.7d")}}),
              answer["Body"]);
    EXPECT_EQ(gps, keptBytes("sgee.7d"));
    EXPECT_EQ(glonass, keptBytes("glonass.7d"));
    const auto asked = stub.requests();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ("/devices/gpsorbit/binary", asked[0].path);
    EXPECT_NE(std::string::npos, asked[0].query.find("appkey=key")) << asked[0].query;
    EXPECT_TRUE(std::regex_search(asked[0].header("User-Agent"),
                                  std::regex("^[^ /]+/1\\.6\\.3 \\(SN:" + serial + "\\) ")))
        << asked[0].header("User-Agent");

    // The same day: nothing to give.
    watch.setReply(21, age(2023, 5, 1));
    // The changed reply counts at once, so the check must ask the watch again rather than reuse
    // the earlier age.
    answer = version(serial);
    EXPECT_EQ(Json(false), answer["Body"]["Available"]) << answer.dump();

    const auto listener = subscribe();
    answer = update(uri("sgee.7d"), uri("glonass.7d"));
    // 202 only says that the update was accepted. The watch's memory is complete once the status
    // event below has come.
    ASSERT_EQ(202, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(Json(Json::object{{"Serial", serial}, {"Completed", true}}), nextStatus(*listener));
    // The watch got the length and the file in its ephemeris memory.
    Bytes written = {44, 1, 0, 0};
    // The length in front is four bytes, low byte first: 44 + 1 * 256 = 300, the size of an orbit
    // file.
    written.insert(written.end(), gps.begin(), gps.end());
    const Bytes memory = watch.memory(11);
    const std::size_t at = 460000;
    // Guards the iterators below: 460000 plus 4 + 300 bytes needs a memory of at least 460304.
    ASSERT_GE(memory.size(), at + written.size());
    EXPECT_EQ(written, Bytes(memory.begin() + at, memory.begin() + at + written.size()));

    // A 404 drops the path, though the older file is still kept.
    serve({}, glonass);
    answer = version(serial);
    EXPECT_EQ(
        Json(Json::object{
            {"Serial", serial}, {"Available", false}, {"GlonassSGEEFileURI", uri("glonass.7d")}}),
        answer["Body"]);
    EXPECT_TRUE(fs::exists(kept("sgee.7d")));
}

TEST_F(SgeeOverWebsocket, RefusalsAndAFailedWriteAreReported) {
    serve(orbitFile(2023, 5, 1, 0x11), {});
    // This check also stores sgee.7d, which the updates further down name as their valid file.
    ASSERT_EQ(200, version(serial)["Status"].int_value());
    const auto listener = subscribe();

    // Nothing that is a regular file to send: refused, the device left free. A pipe without a
    // writer is not even opened blocking.
    const std::string fifo = (dir / "fifo.7d").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // An empty URI, a missing file, a directory, a pipe and a character device, the last as a
    // plain path. The GLONASS URI is empty each time, so no usable file remains.
    for (const Json& gps : {Json(""), Json("file:///nonexistent/sgee.7d"),
                            Json("file://" + (dir / "data").string()), Json("file://" + fifo),
                            Json("/dev/zero")}) {
        const Json answer = update(gps, Json(""));
        EXPECT_EQ(403, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ("GPSSGEEFileURI or GlonassSGEEFileURI missing or file does not exist.",
                  answer["Reason"].string_value());
    }
    // A file past the bound of ephemeris is refused by its size, unread, whichever kind names
    // it; sparse, it takes no space.
    const std::string huge = (dir / "huge.7d").string();
    std::ofstream(huge).close();
    // 5 GiB is more than 32 bits can hold: cut to 32 bits the size would read as 1 GiB.
    fs::resize_file(huge, 5ull << 30);
    for (const auto& both : {std::make_pair(Json(huge), Json(uri("sgee.7d"))),
                             std::make_pair(Json(uri("sgee.7d")), Json("file://" + huge))}) {
        const Json answer = update(both.first, both.second);
        EXPECT_EQ(413, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ("File in \"" + huge + "\" is too large", answer["Reason"].string_value());
    }

    // The watch never confirms the file: the update runs into its time-out, and meanwhile the
    // device is busy for checks and updates alike.
    watch.setSilent(11, 24);
    // The second URI names a directory, but one usable file is enough for the update to be
    // accepted.
    Json answer = update(uri("sgee.7d"), (dir / "data").string());
    ASSERT_EQ(202, answer["Status"].int_value()) << answer.dump();
    // Both requests are made before the loop body runs, and both must fall within the time the
    // update waits for the silent watch.
    for (const Json& busy : {version(serial), update(uri("sgee.7d"), Json(""))}) {
        EXPECT_EQ(409, busy["Status"].int_value()) << busy.dump();
        EXPECT_EQ("Device is busy.", busy["Reason"].string_value());
    }
    // This takes the first status event to arrive, so it also shows that the refused updates above
    // sent none.
    EXPECT_EQ(Json(Json::object{
                  {"Serial", serial},
                  {"Completed", false},
                  {"Error", "SYNC_RESULT_ERROR: GPS update failed: DEVICE_RESULT_ERROR_TIMEOUT"}}),
              nextStatus(*listener));
    // Free again afterwards.
    EXPECT_EQ(200, version(serial)["Status"].int_value());
}

// As shipped no remote server type has a host: the type does not throw the client's URI away.
TEST_F(SgeeOverWebsocket, AServerTypeWithoutAHostKeepsTheClientsUri) {
    serve(orbitFile(2023, 5, 1, 0x11), orbitFile(2023, 5, 1, 0x22));
    // Sent directly because version() has no ServerType field.
    const Json answer = client->request(++id, "GET", "kelvor://KDX/SGEE/Version",
                                        Json::object{{"Serial", serial},
                                                     {"AppKey", "K"},
                                                     {"ServerType", "production"},
                                                     {"ServerUri", stub.httpUrl()}});
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    const auto asked = stub.requests();
    // The stub having been asked at all shows that the client's URI was used; stopping here also
    // protects asked[0].
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ("/devices/gpsorbit/binary", asked[0].path);
    EXPECT_NE(std::string::npos, asked[0].query.find("appkey=K")) << asked[0].query;
}

// A device record the legacy service does not know: no files, the answer is "Forced".
TEST_F(SgeeOverWebsocket, AWatchTheServiceDoesNotKnowGetsForced) {
    // Files are on offer, so the empty request list below means that none were asked for, not that
    // none were found.
    serve(orbitFile(2023, 5, 1, 0x11), orbitFile(2023, 5, 1, 0x22));
    const Json added = client->request(
        ++id, "POST", "kelvor://KDX/ConnectedDevices",
        Json::object{
            {"Serial", "GHOST1"},
            {"Connection", Json::object{{"Type", "Legacy"}, {"Address", "h"}, {"Port", 9}}},
            {"DeviceInfo", Json::object{{"Name", "D"}}}});
    ASSERT_EQ(201, added["Status"].int_value()) << added.dump();
    for (bool forced : {true, false}) {
        const Json answer = version("GHOST1", forced);
        ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(Json(Json::object{{"Serial", "GHOST1"}, {"Available", forced}}), answer["Body"]);
    }
    EXPECT_TRUE(stub.requests().empty());
    // A serial without any record is refused with 400, while GHOST1, which has a record, got 200.
    const Json unknown = version("NOSUCH");
    EXPECT_EQ(400, unknown["Status"].int_value()) << unknown.dump();
}

}  // namespace
}  // namespace KDX::test
