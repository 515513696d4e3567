// The firmware transfer resource over the WebSocket front end, with a simulated watch: images
// copied, resumed, paused and cancelled, and the status events a client receives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Json.h"
#include "server/FirmwareOverWebsocket.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

using ltjson::Json;
using testsupport::WsTestClient;

// Drives image transfers to a simulated watch by WebSocket requests and checks them from three
// sides: the answers, the status events, and what the watch counted and stored. Tests that follow
// a transfer subscribe on a second connection before they post, so answers and events do not mix.
// Events are consumed in order, so each helper carries on where the last one stopped, and a later
// check sees just what earlier ones left. In these events a numeric Result ends a transfer: 0 when
// it completed, 1 when it was cancelled, 4 when it failed.
class FirmwareTransferOverWebsocket : public test::FirmwareOverWebsocket {
protected:
    // The serial is the last segment of the resource itself; callers append "/pause" or "/status"
    // to reach what lies below it.
    std::string transfer() const { return "kelvor://KDX/Firmware/Transfer/" + serial; }

    // A second connection that receives the transfer's status events.
    std::unique_ptr<WsTestClient> subscribe() {
        auto listener = std::make_unique<WsTestClient>(port);
        // EXPECT rather than ASSERT, because the fatal macros need a function that returns void.
        EXPECT_TRUE(listener->waitOpen());
        const Json answer =
            listener->request(1, "POST", "kelvor://KDX/EventListener",
                              Json::object{{"Uri", "KDX/Firmware/Transfer/" + serial + "/Status"}});
        EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        return listener;
    }

    // The next status event's body; null when none came.
    static Json nextEvent(WsTestClient& listener) {
        // Stays null unless the predicate below accepts a message, which is how callers learn that
        // the events have stopped.
        Json event;
        listener.waitMessage([&](const Json& message) {
            const std::string uri = message["Body"]["Uri"].string_value();
            // Passes over messages about anything else, so the caller gets transfer events alone.
            if (uri.find("/Firmware/Transfer/") == std::string::npos) return false;
            event = message["Body"]["Body"];
            return true;
        });
        return event;
    }

    // Takes events until one the predicate accepts; false when the events stop first.
    static bool waitEvent(WsTestClient& listener, const std::function<bool(const Json&)>& accept) {
        // Each event looked at is used up, the accepted one included; a following nextEvent
        // returns what came after it. The loop has no limit of its own and relies on nextEvent
        // giving null when nothing more arrives.
        for (;;) {
            const Json event = nextEvent(listener);
            if (event.type() == Json::NUL) return false;
            if (accept(event)) return true;
        }
    }

    // The events up to and including the result event.
    static std::vector<Json> eventsToResult(WsTestClient& listener) {
        std::vector<Json> events;
        for (;;) {
            const Json event = nextEvent(listener);
            if (event.type() == Json::NUL) {
                // A non-fatal failure, since the function returns a value; the events gathered so
                // far still go back to the caller.
                ADD_FAILURE() << "no result event";
                return events;
            }
            events.push_back(event);
            // The type is tested and not the value, because 0 is itself a result, that of a
            // completed transfer.
            if (event["Result"].type() == Json::NUMBER) return events;
        }
    }

    // Steers the simulator through the device connection, not through the WebSocket under test, so
    // it uses up no request id and leaves no answer to be read there.
    Json control(const std::string& name, const Json& body) {
        const Response answer = onDevice(ltclient::Operation::PUT, "/Sim/Kof/" + name, body.dump());
        EXPECT_EQ(OK, answer.status()) << name << " " << answer.message();
        return answer.message();
    }

    // What the simulator counted per command, as it words it; without the Info requests,
    // which a GET of the resource makes too.
    std::string counts() {
        std::string error;
        const Response answer = onDevice(ltclient::Operation::GET, "/Sim/Kof/Counts", "");
        std::string text = Json::parse(answer.message(), error)["Content"].string_value();
        const auto info = text.find("Info=");
        // Cuts from "Info=" through the space after its number. In "Start=1 Info=12 Block=3" info
        // is 8 and the space is at 15, so 8 characters go and "Start=1 Block=3" is left. Were Info
        // the last of several counts, npos + 1 wraps to 0 and the length to a huge number, and
        // erase then stops at the end of the text.
        if (info != std::string::npos) text.erase(info, text.find(' ', info) + 1 - info);
        return text;
    }

    // True pauses and false resumes. Callers look just at the status, so the rest of the answer is
    // dropped.
    int pause(WsTestClient& client, int id, bool state) {
        const Json answer =
            client.request(id, "PUT", transfer() + "/pause", Json::object{{"State", state}});
        return static_cast<int>(answer["Status"].int_value());
    }

    // The counts once two looks a moment apart agree: nothing is being sent.
    std::string settledCounts() {
        // A block already on its way when the pause is answered may still be counted, so one
        // reading straight after a pause proves nothing. Each reading is compared with the one 300
        // ms before it; 100 rounds give a busy watch at least 30 seconds to fall quiet.
        std::string last = counts();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const std::string now = counts();
            if (now == last) return now;
            last = now;
        }
        ADD_FAILURE() << "the watch is still being sent requests";
        return last;
    }

    // Reads the image as the simulated watch stored it. Binary mode keeps the bytes as they are,
    // and a missing file gives an empty vector, so a comparison fails instead of throwing.
    std::vector<std::uint8_t> kept() {
        std::ifstream in((dir / "sim" / "fsroot" / "KofTransfer.img").string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// A format-1 header: name, version 2.14.3.7, kind 'r', package id 42.
std::vector<std::uint8_t> namedImage(std::size_t size) {
    // The size must be at least 41, as the header fields written below reach byte 40. Bytes no
    // field covers keep the 0x5A filling.
    std::vector<std::uint8_t> data(size, 0x5A);
    const char magic[] = "KOF1";
    // Four characters, which leaves out the literal's closing zero.
    std::copy(magic, magic + 4, data.begin());
    const std::uint8_t header[] = {42, 0, 0, 0};
    std::copy(header, header + 4, data.begin() + 4);
    // The name field is 16 bytes; clearing it first means the three letters are followed by zeros
    // and not by the filling.
    std::fill(data.begin() + 16, data.begin() + 32, 0);
    const char name[] = "ABC";
    std::copy(name, name + 3, data.begin() + 16);
    const std::uint8_t version[] = {2, 14, 3, 0, 7, 0, 0, 0, 'r'};
    std::copy(version, version + 9, data.begin() + 32);
    return data;
}

TEST_F(FirmwareTransferOverWebsocket, AnImageArrivesWholeWithRisingProgressAndAResult) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    // The extra 100 bytes keep the size off a multiple of 4096, so a short tail has to arrive too.
    const std::vector<std::uint8_t> bytes = image(3 * 4096 + 100);
    const Json started =
        client.request(2, "POST", transfer(),
                       Json::object{{"FirmwareFileURI", writeImage("pkg-00001234.img", bytes)}});
    ASSERT_EQ(202, started["Status"].int_value()) << started.dump();
    // With no name in the image, the file name supplies both values: the descriptor is the name
    // without ".img", and the id is its hex digits, 0x1234 = 4660.
    EXPECT_EQ(Json(Json::object{{"Descriptor", "pkg-00001234"}, {"PackageId", 4660}}),
              started["Body"]);

    const auto events = eventsToResult(*listener);
    // Fatal, because the loop and back() below need events to work on: two of progress at the
    // least, and the result.
    ASSERT_GE(events.size(), 3u);
    int last = 0;
    bool blocks = false;
    // Stops before the last event, which is the result and is checked on its own below.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const Json& e = events[i];
        EXPECT_EQ(serial, e["Serial"].string_value());
        EXPECT_EQ("pkg-00001234", e["Descriptor"].string_value());
        EXPECT_FALSE(e["Completed"].bool_value());
        // Equal percentages are allowed, since several events may fall within the same percent; a
        // step back is not.
        EXPECT_GE(e["ProgressPercentage"].int_value(), last) << e.dump();
        last = static_cast<int>(e["ProgressPercentage"].int_value());
        // Phase 4 is the one in which blocks are sent. Seeing it once is enough, as the other
        // phases report progress as well.
        blocks = blocks || e["Phase"].int_value() == 4;
    }
    EXPECT_TRUE(blocks);
    EXPECT_EQ(100, last);
    const Json& result = events.back();
    EXPECT_EQ(0, result["Result"].int_value()) << result.dump();
    EXPECT_TRUE(result["Completed"].bool_value());
    // A null Json, so a completed transfer must carry no error code at all, not even 0.
    EXPECT_EQ(Json(), result["ErrorCode"]);
    EXPECT_EQ(bytes, kept());
    EXPECT_EQ(0, client.request(3, "GET", transfer())["Body"]["State"].int_value());

    // A named image is known by its header.
    const Json named = client.request(
        4, "POST", transfer(),
        Json::object{{"FirmwareFileURI", writeImage("named-7.img", namedImage(5000))}});
    ASSERT_EQ(202, named["Status"].int_value()) << named.dump();
    // The header wins over the file name: nothing of "named-7" appears, and id 42 is written as
    // eight hex digits, 0000002a.
    EXPECT_EQ(Json(Json::object{{"Descriptor", "ABC-fw_2.14.3.7-r-0000002a"}, {"PackageId", 42}}),
              named["Body"]);
    // The first transfer's events were read up to its result, so what the same listener yields now
    // belongs to this one.
    EXPECT_EQ(0, eventsToResult(*listener).back()["Result"].int_value());
    EXPECT_EQ(namedImage(5000), kept());
}

TEST_F(FirmwareTransferOverWebsocket, APausedTransferSendsNothingUntilResumedOrPostedAgain) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    // Forty times 4096 bytes, to leave enough still to send for two pauses in the middle of the
    // transfer.
    const std::string file = writeImage("pkg-000000a1.img", image(40 * 4096));
    const Json body = Json::object{{"FirmwareFileURI", file}};
    ASSERT_EQ(202, client.request(2, "POST", transfer(), body)["Status"].int_value());
    // Paused once the blocks flow.
    ASSERT_TRUE(waitEvent(*listener, [](const Json& e) { return e["Phase"].int_value() == 4; }));
    ASSERT_EQ(200, pause(client, 3, true));
    // Taken as the reference for the pause: the same text must come back after the GET below, and
    // a different one once the transfer has been resumed.
    const std::string paused = settledCounts();
    const Json info = client.request(4, "GET", transfer())["Body"];
    EXPECT_EQ(1, info["State"].int_value()) << info.dump();
    EXPECT_EQ(4, info["Phase"].int_value()) << info.dump();
    EXPECT_TRUE(info["Paused"].bool_value()) << info.dump();
    EXPECT_EQ("pkg-000000a1", info["Descriptor"].string_value());
    EXPECT_EQ(paused, counts());

    // Resumed: a progress event, then the blocks go on; paused again.
    ASSERT_EQ(200, pause(client, 5, false));
    // Supplies the percentage to compare with. Waiting for a strictly higher one shows that blocks
    // move again, which a repeated event would not.
    const Json resumed = nextEvent(*listener);
    EXPECT_EQ(4, resumed["Phase"].int_value()) << resumed.dump();
    ASSERT_TRUE(waitEvent(*listener, [&](const Json& e) {
        return e["ProgressPercentage"].int_value() > resumed["ProgressPercentage"].int_value();
    }));
    ASSERT_EQ(200, pause(client, 6, true));
    const std::string again = settledCounts();
    EXPECT_NE(paused, again);

    // The same image once more resumes it and starts nothing new.
    const Json reposted = client.request(7, "POST", transfer(), body);
    // 200 and not 202: the post found its own image already under way and accepted no new
    // transfer.
    EXPECT_EQ(200, reposted["Status"].int_value()) << reposted.dump();
    EXPECT_EQ(Json(Json::object{{"Descriptor", "pkg-000000a1"}, {"PackageId", 0xa1}}),
              reposted["Body"]);
    const auto events = eventsToResult(*listener);
    EXPECT_EQ(0, events.back()["Result"].int_value()) << events.back().dump();
    // The space after the number keeps "Start=10" and the like from matching. One Start over two
    // pauses and a second post means that the transfer was carried on and not begun again.
    EXPECT_NE(std::string::npos, counts().find("Start=1 ")) << counts();
    EXPECT_EQ(image(40 * 4096), kept());
}

TEST_F(FirmwareTransferOverWebsocket, ACancelWhilePausedEndsTheTransferAndCancelsOnTheWatch) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    // Asked before anything was posted, to show that the same refusal at the end of the test is
    // the idle answer.
    EXPECT_EQ("No active transfer", client.request(2, "DEL", transfer())["Reason"].string_value());
    const Json body = Json::object{{"FirmwareFileURI", writeImage("pkg-b2.img", image(40 * 4096))}};
    ASSERT_EQ(202, client.request(3, "POST", transfer(), body)["Status"].int_value());
    ASSERT_TRUE(waitEvent(*listener, [](const Json& e) { return e["Phase"].int_value() == 4; }));
    ASSERT_EQ(200, pause(client, 4, true));
    const Json cancelled = client.request(5, "DEL", transfer());
    EXPECT_EQ(200, cancelled["Status"].int_value()) << cancelled.dump();
    // The result must come although the transfer is paused; a cancel that waited for a resume
    // would leave the listener without one.
    const auto events = eventsToResult(*listener);
    EXPECT_EQ(1, events.back()["Result"].int_value()) << events.back().dump();
    EXPECT_FALSE(events.back()["Completed"].bool_value());
    EXPECT_NE(std::string::npos, counts().find("Cancel=1")) << counts();
    // The cancelled transfer must be gone from the resource, so a second cancel finds nothing to
    // end.
    const Json idle = client.request(6, "DEL", transfer());
    EXPECT_EQ(404, idle["Status"].int_value()) << idle.dump();
    EXPECT_EQ("No active transfer", idle["Reason"].string_value());
}

TEST_F(FirmwareTransferOverWebsocket, OfTwoImagesPostedAtOnceTheFirstEndsBeforeTheSecondSetsUp) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    // The second argument gives the two images different contents, so the stored bytes tell which
    // of them arrived.
    const std::string first = writeImage("pkg-c1.img", image(20 * 4096, 1));
    const std::string second = writeImage("pkg-c2.img", image(20 * 4096, 2));
    // Sent without waiting for the answer, which request() would do, so that the second post can
    // reach the server while the first is still being set up.
    client.send(Json::object{{"Type", "Request"},
                             {"RequestId", 2},
                             {"Method", "POST"},
                             {"Uri", transfer()},
                             {"Body", Json::object{{"FirmwareFileURI", first}}}});
    client.send(Json::object{{"Type", "Request"},
                             {"RequestId", 3},
                             {"Method", "POST"},
                             {"Uri", transfer()},
                             {"Body", Json::object{{"FirmwareFileURI", second}}}});
    // Either answer may come first, so just the status they share is checked.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(202, client.next()["Status"].int_value());

    // Whichever set up first is cancelled before a single event of the other.
    const auto events = eventsToResult(*listener);
    const std::string one = events.front()["Descriptor"].string_value();
    for (const Json& e : events) EXPECT_EQ(one, e["Descriptor"].string_value()) << e.dump();
    EXPECT_EQ(1, events.back()["Result"].int_value()) << events.back().dump();
    // Reads on from the first result, so these events must all come after it.
    const auto rest = eventsToResult(*listener);
    EXPECT_NE(one, rest.front()["Descriptor"].string_value());
    EXPECT_EQ(0, rest.back()["Result"].int_value()) << rest.back().dump();
    // The watch must hold the image of the transfer that was not cancelled: contents 2 if pkg-c1
    // was the one that ended first, contents 1 otherwise.
    EXPECT_EQ(one == "pkg-c1" ? image(20 * 4096, 2) : image(20 * 4096, 1), kept());
}

TEST_F(FirmwareTransferOverWebsocket, AWatchThatRefusesOrFailsIsReportedInItsOwnWords) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const auto listener = subscribe();
    // One row of simulator settings and the outcome expected of a post. A null state or inject is
    // not sent, while setup is sent for each row, even when empty.
    struct Case {
        const char* what;
        Json setup;
        Json state;
        Json inject;
        int status;
        std::string reason;
        int errorCode;
        std::string details;
    };
    // The rows share one simulator. The second sends no State and still expects 202, so it counts
    // on Setup to clear the busy state left by the first.
    const Case cases[] = {
        {"busy", Json::object{}, Json::object{{"state", 4}, {"reason", 4}}, Json(), 409,
         "Device is busy", 0, ""},
        {"verification", Json::object{{"verifyFails", 1}}, Json(), Json(), 202, "", 400,
         "Package verification failed"},
        {"same block", Json::object{}, Json(),
         Json::object{{"command", "Block"}, {"code", 13}, {"data", 0}, {"count", 3}}, 202, "", 503,
         "Too many retries sending the same block"},
    };
    int id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control("Setup", c.setup);
        if (c.state.type() != Json::NUL) control("State", c.state);
        if (c.inject.type() != Json::NUL) control("Inject", c.inject);
        // Also goes into the file name, so each row posts an image with a descriptor of its own.
        ++id;
        const Json answer = client.request(
            id, "POST", transfer(),
            Json::object{{"FirmwareFileURI",
                          writeImage("pkg-d" + std::to_string(id) + ".img", image(2 * 4096))}});
        ASSERT_EQ(c.status, answer["Status"].int_value()) << answer.dump();
        // A refusal in the answer starts no transfer, so there is no result event to wait for.
        if (c.status != 202) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value());
            continue;
        }
        const Json result = eventsToResult(*listener).back();
        EXPECT_EQ(4, result["Result"].int_value()) << result.dump();
        EXPECT_EQ(c.errorCode, result["ErrorCode"].int_value()) << result.dump();
        // Searched for and not compared whole, as the details may say more than the watch's own
        // words.
        EXPECT_NE(std::string::npos, result["ErrorDetails"].string_value().find(c.details))
            << result.dump();
    }
}

TEST_F(FirmwareTransferOverWebsocket, BadRequestsAndFilesOtherThanImagesAreRefused) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const std::string fifo = (dir / "fifo.img").string();
    // Opening a pipe for reading blocks until a writer comes, and none does here. A server that
    // simply opened the file would hang on it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Far past the bound of a package, and sparse: only its size may be looked at.
    const std::string huge = (dir / "huge.img").string();
    std::ofstream(huge).close();
    // 5 GiB, or 5368709120 bytes. The ull suffix matters, as the shift would overflow a 32-bit
    // int.
    boost::filesystem::resize_file(huge, 5ull << 30);
    const auto uri = [](const std::string& file) {
        return Json::object{{"FirmwareFileURI", file}};
    };
    struct Case {
        const char* method;
        std::string uri;
        Json body;
        int status;
        std::string reason;
    };
    const std::string root = "kelvor://KDX/Firmware/Transfer";
    // The names below the serial match in any case, as "/STATUS" and "/Pause" show. State must be
    // a real boolean, so the string "true" is refused. The "No ongoing transfer" row also depends
    // on the rows before it having started nothing.
    const Case cases[] = {
        {"POST", root, uri(writeImage("a.img", image(100))), 405, "No serial"},
        {"GET", root + "/", Json(""), 405, "No serial"},
        {"GET", transfer() + "/status", Json(""), 405, "Operation not supported"},
        {"PUT", transfer(), Json::object{}, 405, "Operation not supported"},
        {"PUT", transfer() + "/STATUS", Json::object{}, 200, ""},
        {"POST", transfer() + "/Pause", Json::object{}, 404, "Unknown resource"},
        {"GET", transfer() + "/pause/more", Json(""), 404, "Unknown resource"},
        {"DEL", transfer() + "/other", Json(""), 404, "Unknown resource"},
        {"PUT", transfer() + "/Pause", Json::object{{"State", "true"}}, 400,
         "Missing or invalid State-parameter"},
        {"PUT", transfer() + "/pause", Json::object{{"State", false}}, 400, "No ongoing transfer"},
        {"POST", root + "/NOSUCHWATCH", uri(writeImage("b.img", image(100))), 404,
         "Device not available"},
        {"GET", root + "/NOSUCHWATCH", Json(""), 404, "Device not available"},
        {"POST", transfer(), Json::object{}, 400, "invalid FirmwareFileURI"},
        {"POST", transfer(), uri("file://" + (dir / "missing.img").string()), 400,
         "File does not exist"},
        // Neither a pipe without a writer nor a device may hold the request.
        {"POST", transfer(), uri("file://" + fifo), 400, "Failed to open file"},
        {"POST", transfer(), uri("/dev/zero"), 400, "Failed to open file"},
        {"POST", transfer(), uri("file://" + dir.string()), 400, "Failed to open file"},
        {"POST", transfer(), uri(huge), 413, "File in \"" + huge + "\" is too large"},
        {"POST", transfer(), uri(writeImage("short.img", {'K', 'O', 'F', '2'})), 400,
         "Invalid file format"},
        {"POST", transfer(), uri(writeImage("zero.img", {'K', 'O', 'F', '0', 1, 2})), 400,
         "Invalid file format"},
    };
    // Incremented before use, so ids begin at 1; this client has no subscription that would have
    // taken it.
    int id = 0;
    for (const auto& c : cases) {
        const Json answer = client.request(++id, c.method, c.uri, c.body);
        EXPECT_EQ(c.status, answer["Status"].int_value())
            << c.method << " " << c.uri << answer.dump();
        if (c.status != 200) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << c.method << " " << c.uri;
        }
    }
}

}  // namespace
}  // namespace KDX
