// The assembled server behind its WebSocket front end, in this process: a request sent over
// the WebSocket to kelvor://KDX/Lattice/net/<serial>/... reaches the device simulator over a
// route the middleware node made, and the answer comes back on the connection.
#include "core/appserver/WebsocketServer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "lattice/middleware/metadata/gen/MetadataCompiler.h"
#include "server/ServerLoaded.h"
#include "server/ServerOverWebsocket.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using testsupport::WsTestClient;
using testsupport::waitFor;

// The simulator, the assembled server behind its front end and a TCP route between them.
class MiddlewareOverWebsocket : public test::ServerOverWebsocket {
protected:
    // Builds the chain from its far end inwards: settings, simulator, server, then the route that
    // joins them. The serial carries the process id modulo 100000, so pid 1234567 gives WSSIM34567
    // and test processes running side by side rarely share one. If a fatal assertion ends this
    // early, node stays null and TearDown still runs.
    void SetUp() override {
        makeFolders("kdx-ws-");
        // The latticeSerial set here is spelled out again in the paths of the tests, such as
        // /net/WSKDX0001/Svc/Value, so the two must change together.
        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeSerial>WSKDX0001</latticeSerial>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>");

        // The simulator first: a TCP route whose first connect fails is not tried again.
        serial = "WSSIM" + std::to_string(getpid() % 100000);
        // One number serves three places: the simulator's command line, the address of the route
        // and the removal of that route in TearDown.
        simPort = lattice::test::freePort(SOCK_STREAM);
        ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort),
                                     "--fsroot", (dir / "sim" / "fsroot/").string()},
                                    (dir / "sim").string()));

        // A fatal assertion inside startServer() returns only from that function. Without this
        // wrapper SetUp would go on and use a server that did not start.
        ASSERT_NO_FATAL_FAILURE(startServer());
        // The cast gives null both when the node is already gone and when it is of another type,
        // and the next line stops on either. The fixture then shares ownership, which keeps the
        // node usable in TearDown after the server has stopped.
        node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
        ASSERT_NE(node, nullptr);
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp,
                                   "127.0.0.1:" + std::to_string(simPort), options));
        // A true result from addRoute is not taken as proof that the route carries traffic, so the
        // test polls until it is established. A timeout here is a non-fatal failure: the test body
        // still runs.
        EXPECT_TRUE(waitFor([&] { return lattice::test::routeEstablished(serial); }));
    }

    // The order matters: the server stops first, then the route is taken off the node this fixture
    // kept, then that reference is dropped, and the base class cleans up last. GoogleTest calls
    // this even after a fatal failure in SetUp, hence the check for a null node.
    void TearDown() override {
        stopServer();
        if (node) {
            node->removeRoute(serial, LT::ConnectionType::Tcp,
                              "127.0.0.1:" + std::to_string(simPort));
        }
        node.reset();
        ServerOverWebsocket::TearDown();
    }

    std::uint16_t simPort = 0;
    // Shared with the server; null until SetUp has found the node.
    std::shared_ptr<LT::Lattice> node;
};

// Reads, writes and reads back over the same route. The first answer shows whose data it is, the
// other two show that a value sent through the WebSocket really changes the device.
TEST_F(MiddlewareOverWebsocket, ARequestToADeviceOnANodeRouteComesBackOnTheConnection) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const std::string device = "kelvor://KDX/Lattice/net/" + serial;
    const ltjson::Json info = client.request(1, "GET", device + "/Info");
    EXPECT_EQ(200, info["Status"].int_value()) << info.dump();
    EXPECT_EQ(1, info["RequestId"].int_value());
    // The simulator got this serial on its command line, so finding it in the body shows that the
    // device answered.
    EXPECT_EQ(serial, info["Body"]["Content"]["serial"].string_value()) << info.dump();
    const ltjson::Json put =
        client.request(2, "PUT", device + "/Dev/Time", ltjson::Json::object{{"value", 4711}});
    EXPECT_EQ(200, put["Status"].int_value()) << put.dump();
    const ltjson::Json time = client.request(3, "GET", device + "/Dev/Time");
    // The simulator's clock goes on from the value written.
    EXPECT_GE(time["Body"]["Content"].int_value(), 4711) << time.dump();
    // The accepted range is 4711 to 4770. An exact comparison would fail as soon as a second
    // passed between the PUT and the GET; the 60 seconds leave room for a slow machine.
    EXPECT_LT(time["Body"]["Content"].int_value(), 4711 + 60) << time.dump();
}

// Follows one bypass through its life: made by contract, read alone and in the list, used through
// its local resource, dropped with the device's others, and made once more from the same contract.
TEST_F(MiddlewareOverWebsocket, ABypassIsMadeOnTheDeviceAndDroppedWithItsModuleRestarted) {
    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const ltjson::Json contract = ltjson::Json::object{{"pathToBypass", "/Dev/Time"},
                                                       {"serial", serial}};
    const ltjson::Json made = client.request(1, "POST", "kelvor://KDX/BypassRouter", contract);
    EXPECT_EQ(201, made["Status"].int_value()) << made.dump();
    const std::string location = "KDX/BypassRouter/" + serial + "/Dev/Time";
    EXPECT_EQ(location, made["Location"].string_value()) << made.dump();

    // The device took the contract that names the local resource.
    const ltjson::Json one = client.request(2, "GET", "kelvor://" + location);
    EXPECT_EQ(200, one["Status"].int_value()) << one.dump();
    const std::string text = one["Body"]["bypass"].string_value();
    // This is the local resource as the device addresses it, through the service's serial. The
    // slashes of the bypassed path turn into underscores: for serial WSSIM123 and /Dev/Time the
    // name is WSSIM123__Dev_Time.
    EXPECT_NE(std::string::npos,
              text.find("/net/WSKDX0001/RemoteBypass/" + serial + "__Dev_Time")) << one.dump();
    const ltjson::Json listed = client.request(3, "GET", "kelvor://KDX/BypassRouter");
    EXPECT_EQ(text, listed["Body"][location].string_value()) << listed.dump();
    // The local resource answers in the service's own middleware.
    const std::string local = "kelvor://KDX/Lattice/RemoteBypass/" + serial + "__Dev_Time";
    // Before anything has been written the resource answers 204, no content. After the PUT the
    // same GET returns the 5, so the three requests have to stay in this order.
    EXPECT_EQ(204, client.request(4, "GET", local)["Status"].int_value());
    EXPECT_EQ(200, client.request(5, "PUT", local, ltjson::Json::object{{"value", 5}})["Status"]
                       .int_value());
    EXPECT_EQ(5, client.request(6, "GET", local)["Body"]["Content"].int_value());

    // Dropping the device's bypasses deinitialises its bypass module and starts it again.
    EXPECT_EQ(200, client.request(7, "DEL", "kelvor://KDX/BypassRouter/" + serial)["Status"]
                       .int_value());
    // With no bypass left the list answers 204 instead of 200 with an empty object.
    EXPECT_EQ(204, client.request(8, "GET", "kelvor://KDX/BypassRouter")["Status"].int_value());
    const ltjson::Json again = client.request(9, "POST", "kelvor://KDX/BypassRouter", contract);
    // A second 201 for the unchanged contract shows two things: nothing of the first bypass was
    // left in the way, and the restarted module takes contracts again.
    EXPECT_EQ(201, again["Status"].int_value()) << again.dump();
    // Without a serial the DEL is refused, even though a bypass exists at this point; the request
    // above that named the device was accepted.
    EXPECT_EQ(403, client.request(10, "DEL", "kelvor://KDX/BypassRouter")["Status"].int_value());
}


// A service of the client's own: three context references, so that its resource runs on the
// local context 2; the WebSocket server answers a SUBSCRIBE's POST with 204 for the client.
constexpr const char* kServiceDescription = R"({
  "contexts": [{"name": "application", "thread": "none"}, {"name": "kdx", "thread": "none"},
               {"name": "kdxtest", "thread": "none"}],
  "resources": [{"name": "Svc", "api": 40, "context": "kdxtest", "children": [
    {"name": "Value",
     "GET": {"responses": [{"code": 200, "type": "INT32"}]},
     "SUBSCRIBE": {"responses": [{"code": 204}, {"notification": true, "type": "INT32"}]},
     "UNSUBSCRIBE": {"responses": [{"code": 200}]}}]}]
})";

// The client plays two parts on one connection: it makes requests of its own, and it answers those
// the server forwards to it for the service it registered. The simulator is told over its
// /Sim/Client resources to act as the remote user of that service.
TEST_F(MiddlewareOverWebsocket, AClientServiceAnswersTheDeviceAndNotifiesIt) {
    const std::vector<std::uint8_t> blob = lattice::metagen::compileDescription(kServiceDescription);
    const std::string file = (dir / "data" / "service.ltr").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the POST makes the server read the file. Binary mode keeps the compiled bytes unchanged.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));

    WsTestClient client(port);
    ASSERT_TRUE(client.waitOpen());
    const ltjson::Json made = client.request(1, "POST", "kelvor://KDX/ServiceManager",
                                             ltjson::Json::object{{"MetadataPath", "service.ltr"}});
    EXPECT_EQ(0, made["Body"]["ServiceId"].int_value()) << made.dump();
    // The expected id is 0, a value that a missing field could also read as. Checking the type
    // makes sure that a number was really sent.
    ASSERT_EQ(ltjson::Json::NUMBER, made["Body"]["ServiceId"].type()) << made.dump();

    // The simulator reads the resource; the request reaches this client, which answers it.
    const std::string sim = "kelvor://KDX/Lattice/net/" + serial + "/Sim/Client/";
    // Sent without waiting for the answer, because that answer depends on this client: the next
    // message to arrive is the forwarded GET, and the reply to request 2 comes only after it has
    // been served.
    client.send(ltjson::Json::object{{"Type", "Request"},
                                     {"RequestId", 2},
                                     {"Method", "PUT"},
                                     {"Uri", sim + "Get"},
                                     {"Body", ltjson::Json::object{{"path", "/net/WSKDX0001/Svc/Value"}}}});
    const ltjson::Json asked = client.next("the forwarded GET");
    EXPECT_EQ("GET", asked["Method"].string_value()) << asked.dump();
    // The path loses its /net/WSKDX0001 part on the way, so the client sees the resource as its
    // own metadata names it.
    EXPECT_EQ("/Svc/Value", asked["Body"]["Uri"].string_value()) << asked.dump();
    // The RequestId is copied from the forwarded request, not taken from this client's own
    // numbering, so that the answer can be matched to it.
    client.send(ltjson::Json::object{{"Type", "Response"},
                                     {"RequestId", asked["RequestId"]},
                                     {"Method", "GET"},
                                     {"Status", 200},
                                     {"Body", 7}});
    const ltjson::Json got = client.next("the simulator's GET");
    // The simulator reports what it received as status and value in one string: the 200 and the 7
    // sent just above.
    EXPECT_EQ("200 7", got["Body"]["Content"].string_value()) << got.dump();

    // A subscription, then a notification through the service manager reaches the simulator.
    const ltjson::Json subscribed = client.request(
        3, "PUT", sim + "Subscribe", ltjson::Json::object{{"path", "/net/WSKDX0001/Svc/Value"}});
    EXPECT_EQ("204", subscribed["Body"]["Content"].string_value()) << subscribed.dump();
    const ltjson::Json notified =
        client.request(4, "PUT", "kelvor://KDX/ServiceManager/Notification",
                       ltjson::Json::object{{"Uri", "/Svc/Value"}, {"Content", 42}});
    EXPECT_EQ(200, notified["Status"].int_value()) << notified.dump();
    // The PUT's answer does not say that the simulator already has the value, so its last
    // notification is polled. Each round is a complete request and answer, which is why the id 5
    // can be used again.
    EXPECT_TRUE(waitFor([&] {
        return client.request(5, "GET", sim + "Last")["Body"]["Content"].string_value() == "42";
    }));
    // This path is not in the service's description, so the notification has no target although
    // the service itself is alive.
    EXPECT_EQ(404, client.request(6, "PUT", "kelvor://KDX/ServiceManager/Notification",
                                  ltjson::Json::object{{"Uri", "/Svc/Other"}, {"Content", 1}})["Status"]
                       .int_value());

    // Releasing the URI with {} drops the service: its notifications find nobody.
    const ltjson::Json released = client.request(7, "DEL", "kelvor://KDX/ServiceManager/0",
                                                  ltjson::Json::object{});
    EXPECT_EQ(200, released["Status"].int_value()) << released.dump();
    // The same URI was accepted with 200 before the release, so the 404 comes from the service
    // being gone.
    EXPECT_EQ(404, client.request(8, "PUT", "kelvor://KDX/ServiceManager/Notification",
                                  ltjson::Json::object{{"Uri", "/Svc/Value"}, {"Content", 1}})["Status"]
                       .int_value());
}


// Two connections compete for names below the service manager: owner claims or creates, other
// tries to take over. Each connection numbers its requests for itself, so both may use id 2.
TEST_F(MiddlewareOverWebsocket, ServiceUrisBelongToOneLiveConnection) {
    const std::vector<std::uint8_t> blob = lattice::metagen::compileDescription(kServiceDescription);
    std::ofstream((dir / "data" / "service.ltr").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    WsTestClient owner(port);
    WsTestClient other(port);
    ASSERT_TRUE(owner.waitOpen());
    ASSERT_TRUE(other.waitOpen());
    const std::string manager = "kelvor://KDX/ServiceManager";

    const ltjson::Json empty = owner.request(1, "POST", manager, ltjson::Json::object{});
    EXPECT_EQ(400, empty["Status"].int_value()) << empty.dump();
    EXPECT_EQ("Uri field is missing.", empty["Body"].string_value()) << empty.dump();
    const ltjson::Json missing = owner.request(
        2, "POST", manager, ltjson::Json::object{{"MetadataPath", "missing.ltr"}});
    EXPECT_EQ(400, missing["Status"].int_value()) << missing.dump();
    // A DEL needs a service below the manager; on the manager itself it is answered with 501.
    EXPECT_EQ(501, owner.request(3, "DEL", manager)["Status"].int_value());

    // A URI that a live connection owns is not handed to another one, and a claim stays
    // below the service manager, apart from its own children and the ids still to be given.
    const ltjson::Json claimed =
        owner.request(4, "POST", manager, ltjson::Json::object{{"Uri", manager + "/MyService"}});
    EXPECT_EQ(200, claimed["Status"].int_value()) << claimed.dump();
    int next = 10;
    // In turn: a name already claimed, a name outside the manager, the manager itself, an id not
    // given yet, the manager's own child, and something below that child in short, lower-case
    // form. The last one shows that neither the scheme nor the letter case gets a claim past the
    // check.
    for (const std::string& uri : std::vector<std::string>{
             manager + "/MyService", "kelvor://KDX/MyService", manager, manager + "/0",
             manager + "/Notification", "/ServiceManager/notification/x"}) {
        const ltjson::Json refused =
            other.request(next++, "POST", manager, ltjson::Json::object{{"Uri", uri}});
        EXPECT_EQ(403, refused["Status"].int_value()) << uri << refused.dump();
    }
    const ltjson::Json below = other.request(
        next++, "POST", manager, ltjson::Json::object{{"Uri", manager + "/myservice/Below"}});
    // A claim beneath another connection's URI is a conflict, 409, not the 403 of the list above.
    // The claimed name was MyService and this one says myservice, so case is ignored here too.
    EXPECT_EQ(409, below["Status"].int_value()) << below.dump();

    // The service stays while its owner's DEL carries a non-empty object.
    const ltjson::Json made =
        owner.request(5, "POST", manager, ltjson::Json::object{{"MetadataPath", "service.ltr"}});
    // The id is still 0: neither the failed POST for missing.ltr nor the claim of a plain URI used
    // one up.
    ASSERT_EQ(0, made["Body"]["ServiceId"].int_value()) << made.dump();
    const ltjson::Json notice = ltjson::Json::object{{"Uri", "/Svc/Value"}, {"Content", 1}};
    // The same URI was refused earlier because the id was yet to be given; now it is refused while
    // a live connection owns it.
    EXPECT_EQ(403, other.request(2, "POST", manager,
                                 ltjson::Json::object{{"Uri", "kelvor://KDX/ServiceManager/0"}})["Status"]
                       .int_value());
    const ltjson::Json kept = owner.request(6, "DEL", manager + "/0", ltjson::Json::object{{"keep", 1}});
    EXPECT_EQ(200, kept["Status"].int_value()) << kept.dump();
    // A 200 for the notification is the evidence that the service survived the DEL, whose own
    // status is 200 whether it keeps or releases.
    EXPECT_EQ(200, owner.request(7, "PUT", manager + "/Notification", notice)["Status"].int_value());

    // The kept service is still the owner's to release.
    const ltjson::Json released = owner.request(8, "DEL", manager + "/0", ltjson::Json::object{});
    EXPECT_EQ(200, released["Status"].int_value()) << released.dump();
    EXPECT_EQ(404,
              owner.request(9, "PUT", manager + "/Notification", notice)["Status"].int_value());
}

// A service kept by a non-empty DEL must still not outlive the connection that made it.
TEST_F(MiddlewareOverWebsocket, AKeptServiceGoesWithItsOwnersConnection) {
    const std::vector<std::uint8_t> blob =
        lattice::metagen::compileDescription(kServiceDescription);
    std::ofstream((dir / "data" / "service.ltr").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()),
               static_cast<std::streamsize>(blob.size()));
    const std::string manager = "kelvor://KDX/ServiceManager";
    const ltjson::Json metadata = ltjson::Json::object{{"MetadataPath", "service.ltr"}};
    {
        // The inner block limits the owner's lifetime: its connection ends at the closing brace,
        // before the second client is created.
        WsTestClient owner(port);
        ASSERT_TRUE(owner.waitOpen());
        const ltjson::Json made = owner.request(1, "POST", manager, metadata);
        ASSERT_EQ(200, made["Status"].int_value()) << made.dump();
        // After this DEL the service is still there, so whatever removes it later has to be the
        // end of the connection.
        const ltjson::Json kept =
            owner.request(2, "DEL", manager + "/0", ltjson::Json::object{{"keep", 1}});
        EXPECT_EQ(200, kept["Status"].int_value()) << kept.dump();
    }
    // The closed connection's clean-up drops the service, so the same metadata is made again.
    WsTestClient next(port);
    ASSERT_TRUE(next.waitOpen());
    int id = 0;
    ltjson::Json again;
    // The server notices the closed connection in its own time, so early attempts may be refused.
    // Every attempt takes a new request id, and the last answer is kept outside the lambda to be
    // printed if the wait runs out.
    EXPECT_TRUE(waitFor([&] {
        again = next.request(++id, "POST", manager, metadata);
        return again["Status"].int_value() == 200;
    })) << again.dump();
}

}  // namespace
}  // namespace KDX
