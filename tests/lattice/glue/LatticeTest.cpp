// The middleware node in a resource server: bring-up from the settings, the version resource,
// requests on its subtree and on device paths, routes, callbacks, events, the debug hook, and
// a node whose middleware did not come up.
#include "lattice/glue/Lattice.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/common/Version.h"
#include "core/kdx/EventHandler.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Debuglog.h"
#include "lattice/glue/ServerCall.h"
#include "lattice/glue/TvxVersionProvider.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "platform/serial/PtyPair.h"
#include "platform/serial/TermiosProbe.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltclient::Operation;
using testsupport::LogCapture;
using testsupport::waitFor;

ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

using Answer = test::ServerAnswer;

// A provider that registers the version resource and tells where it was freed.
class WatchedProvider : public LT::TvxVersionProvider {
public:
    // The flag tells three states apart: the tests start it at -1 for not freed yet, and the
    // destructor sets 1 for freed on the provider's own context or 0 for freed elsewhere.
    explicit WatchedProvider(std::atomic<int>& freedOnContext) : mFreedOnContext(freedOnContext) {}
    ~WatchedProvider() override {
        // The context id comes from the base class, whose part of the object is still alive while
        // this destructor body runs.
        mFreedOnContext =
            lattice::ExecutionContext::isCurrentThread(getExecutionContextId()) ? 1 : 0;
    }

private:
    // A reference to a variable of the test, which must outlive the provider; the tests that watch
    // one therefore drop the server before they return.
    std::atomic<int>& mFreedOnContext;
};

class LatticeNodeTest : public ::testing::Test {
protected:
    // Makes just the folders. Each test starts the server itself, so that one can occupy the
    // middleware before the node tries to bring it up.
    void SetUp() override {
        mDir = test::makeServerFolders("kdx-glue-");
    }
    void TearDown() override {
        // The server goes first, while the simulator its route leads to still runs; it is already
        // empty where a test has dropped it. The folders go last because both work in them.
        server.reset();
        if (mSimulator.running()) {
            EXPECT_EQ(mSimulator.stop(), 0);
        }
        Vellum::setApiRoot("KDX");
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // The server with the node and the version provider, which registers on its own context.
    void startServer(WatchedProvider** watched = nullptr, std::atomic<int>* freed = nullptr) {
        // The factory keeps a plain pointer to the node for the tests, while the server owns it.
        // After server.reset() node must not be used.
        server = std::make_unique<ServerImpl>(
            path("data"), path("config"), path("tmp"), "KDX",
            [this](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                auto made = std::make_shared<LT::Lattice>(owner, std::move(tasks));
                node = made.get();
                return made;
            });
        server->init();
        ASSERT_NE(node, nullptr);
        std::unique_ptr<LT::TvxVersionProvider> provider;
        if (watched != nullptr) {
            auto owned = std::make_unique<WatchedProvider>(*freed);
            *watched = owned.get();
            provider = std::move(owned);
        } else {
            provider = std::make_unique<LT::TvxVersionProvider>();
        }
        // Taken before the provider is moved into the server, which leaves the local pointer
        // empty. Both callbacks use it, so they must not run after the provider is freed.
        auto* version = provider.get();
        // Turns a member function into a callback that runs it in a synchronous call on context 0.
        // The step's own result is dropped; what is checked is that it was run.
        const auto onContext = [version](lattice::Result (LT::TvxVersionProvider::*step)()) {
            return [version, step] {
                auto run = [version, step] { (version->*step)(); };
                lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(0, run, false);
                EXPECT_TRUE(call.wasRun());
            };
        };
        // The provider and its two steps are handed over together: ltRegister to bring it up and
        // ltUnregister to take it down again.
        ASSERT_TRUE(server->addProvider(std::move(provider),
                                        onContext(&LT::TvxVersionProvider::ltRegister),
                                        onContext(&LT::TvxVersionProvider::ltUnregister)));
    }

    // A simulator reached over a TCP route that the node adds.
    void startSimulator() {
        // The process id keeps test runs side by side apart: process 123456 gets the serial
        // "GLUESIM23456".
        mSerial = "GLUESIM" + std::to_string(getpid() % 100000);
        // The port is settled before the simulator starts because the simulator and the route must
        // name the same one. startServer() must have run by then, as the route is added to its
        // node.
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        fs::create_directories(mDir / "sim");
        ASSERT_TRUE(mSimulator.start({"--serial", mSerial, "--port", std::to_string(port),
                                      "--fsroot", (mDir / "sim" / "fsroot/").string()},
                                     (mDir / "sim").string()));
        std::map<std::string, ltjson::Json> options;
        ASSERT_TRUE(node->addRoute(mSerial, LT::ConnectionType::Tcp,
                                   "127.0.0.1:" + std::to_string(port), options));
        // addRoute() returning true does not yet mean that the route is usable, so requests wait
        // until it is established.
        ASSERT_TRUE(waitFor([&] { return lattice::test::routeEstablished(mSerial); }));
    }

    Answer request(CallType type, const std::string& uri, const std::string& body = "") {
        return test::callServer(*server, type, uri, body);
    }

    std::string path(const char* sub) const { return (mDir / sub).string(); }

    fs::path mDir;
    std::unique_ptr<ServerImpl> server;
    LT::Lattice* node = nullptr;
    std::string mSerial;
    lattice::test::SimulatorProcess mSimulator;
};

TEST_F(LatticeNodeTest, TheServicesOwnMiddlewareAnswersTheVersionThroughTheSubtree) {
    startServer();
    EXPECT_TRUE(node->isInitialized());
    const Answer answer = request(GET, "kelvor://KDX/Lattice/TvxVersion");
    EXPECT_EQ(OK, answer.status) << answer.body;
    EXPECT_EQ(Vellum::getVersionString(), parse(answer.body)["Content"].string_value());

    // The URI forms a caller may hand to sync: only this node's own subtree loses "/Lattice".
    struct Case {
        const char* uri;
        Status status;
    };
    for (const Case& c :
         {Case{"kelvor://KDX/Lattice/TvxVersion", OK}, Case{"KDX/Lattice/TvxVersion", OK},
          Case{"/TvxVersion", OK}, Case{"kelvor://Other/Lattice/TvxVersion", NOT_FOUND},
          Case{"kelvor://KDX/Lattice/NoSuchResource", NOT_FOUND}}) {
        SCOPED_TRACE(c.uri);
        const Response response = node->sync(Operation::GET, "", c.uri, "", 3000, true);
        EXPECT_EQ(c.status, response.status()) << response.errorText();
        if (c.status == OK) {
            EXPECT_EQ(Vellum::getVersionString(),
                      parse(response.message())["Content"].string_value());
        }
    }
    // The shorter call takes neither a serial nor the critical flag, and answers the service's own
    // resource like sync() does.
    EXPECT_EQ(OK, node->doSync(Operation::GET, "/TvxVersion", "", 3000).status());
}

TEST_F(LatticeNodeTest, DeviceRequestsGoOverTheNodesRouteWithTheQueryDecoded) {
    startServer();
    startSimulator();
    const std::string device = "kelvor://KDX/Lattice/net/" + mSerial;
    // %33 is "3": the device sees the decoded query.
    EXPECT_EQ(OK, request(PUT, device + "/Dev/Time?value=12%33").status);
    const Answer time = request(GET, device + "/Dev/Time");
    EXPECT_EQ(OK, time.status) << time.body;
    // The simulator's clock goes on from the value written.
    EXPECT_GE(parse(time.body)["Content"].int_value(), 123) << time.body;
    EXPECT_LT(parse(time.body)["Content"].int_value(), 123 + 60) << time.body;
    // The same resource by serial and path, in either form.
    for (const char* uri : {"/Dev/Time", "kelvor://KDX/Lattice/Dev/Time"}) {
        const Response response = node->sync(Operation::GET, mSerial, uri, "", 3000, true);
        EXPECT_EQ(OK, response.status()) << uri;
        const auto clock = parse(response.message())["Content"].int_value();
        EXPECT_GE(clock, 123) << uri;
        EXPECT_LT(clock, 123 + 60) << uri;
    }
    EXPECT_EQ(NOT_FOUND, request(GET, device + "/Dev/Nothing").status);

    // A file that takes several parts comes through the node's stream request whole.
    std::vector<std::uint8_t> file(2000);
    // i * 7 alone repeats every 256 bytes. The added i / 251 breaks that: byte 0 is 0 but byte 256
    // is 1, so a part that is lost, doubled or misplaced shows in the comparison.
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the device is asked for it.
    std::ofstream((mDir / "sim" / "fsroot" / "node.bin").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    // Builds the request body for a given offset. It is used once directly for the first part, at
    // offset 0, and passed along so that the node can ask for the parts that follow.
    const auto parameters = [](std::uint32_t offset) {
        return R"({"FileName": "node.bin", "offset": )" + std::to_string(offset) + "}";
    };
    std::vector<std::uint8_t> read;
    EXPECT_EQ(OK, node->streamResourceRequest(Operation::GET,
                                              "/net/" + mSerial + "/Dev/FileSystem/Stream",
                                              parameters(0), read, 10000, parameters, false));
    EXPECT_EQ(file, read);
    // Going, the node frees the route's adapter and takes the middleware down.
    server.reset();
    EXPECT_FALSE(lattice::Lattice::getInstance().isInitialized());
}

// How many communication adapters the middleware lists.
std::size_t adapterCount() {
    auto* communication = lattice::Lattice::getInstance().getCommunication();
    std::size_t count = 0;
    char name[32];
    // The count serves as the next index, and the first index without an adapter ends the loop.
    // The result is therefore right as long as the indexes have no gaps.
    while (communication->getAdapterName(static_cast<std::uint32_t>(count), sizeof name, name) ==
           lattice::kOk) {
        ++count;
    }
    return count;
}

TEST_F(LatticeNodeTest, RoutesShareTheirIpAdaptersAndFreeThemWithTheLastRoute) {
    startServer();
    std::map<std::string, ltjson::Json> none;
    const auto tcp = LT::ConnectionType::Tcp;
    // Measured with the server up, so adapters that belong to the node itself are not counted as
    // the routes'.
    const std::size_t base = adapterCount();
    ASSERT_TRUE(node->addRoute("DEVA", tcp, "127.0.0.1:1", none));
    const std::size_t withAdapter = adapterCount();
    EXPECT_GT(withAdapter, base);
    ASSERT_TRUE(node->addRoute("DEVB", tcp, "127.0.0.1:2", none));
    ASSERT_TRUE(node->addRoute("DEVC", tcp, "", none));  // recorded without a table entry
    // The second TCP route uses the adapters made for the first, and the one without an address
    // needs none.
    EXPECT_EQ(withAdapter, adapterCount());
    // A route is removed by serial, kind and address together; with a wrong port or the wrong kind
    // it stays, and the exact call below still finds it.
    EXPECT_FALSE(node->removeRoute("DEVA", tcp, "127.0.0.1:9"));
    EXPECT_FALSE(node->removeRoute("DEVA", LT::ConnectionType::Udp, "127.0.0.1:1"));
    EXPECT_TRUE(node->removeRoute("DEVA", tcp, "127.0.0.1:1"));
    EXPECT_TRUE(node->removeRoute("DEVC", tcp, ""));
    // "DEVB" still needs the adapters, so they may not go with "DEVA", although that route caused
    // them to be made.
    EXPECT_EQ(withAdapter, adapterCount());
    EXPECT_TRUE(node->removeRoute("DEVB", tcp, "127.0.0.1:2"));
    // Waited for because the adapters need not be gone yet when removeRoute() returns.
    EXPECT_TRUE(waitFor([base] { return adapterCount() == base; }));
    EXPECT_FALSE(node->removeRoute("DEVB", tcp, "127.0.0.1:2"));

    // Kinds that are no routes, and serial lines: no options, no port, a port that is not there.
    EXPECT_FALSE(node->addRoute("DEVD", LT::ConnectionType::Ble, "", none));
    EXPECT_FALSE(node->addRoute("DEVD", LT::ConnectionType::UsbCdcSerial, "", none));
    const auto serial = LT::ConnectionType::SerialPort;
    EXPECT_FALSE(node->addRoute("DEVD", serial, "", none));
    std::map<std::string, ltjson::Json> absent{{"PortName", mDir.string() + "/none"}};
    EXPECT_FALSE(node->addRoute("DEVE", serial, "", absent));
    // A failed addRoute() must leave no record behind, so there is nothing to remove.
    EXPECT_FALSE(node->removeRoute("DEVE", serial, ""));
    std::map<std::string, ltjson::Json> options{{"Parity", "odd"}};
    // Options without a "PortName" are accepted and recorded, but no port is opened, as the
    // adapter count shows. The route above with no options at all was refused.
    ASSERT_TRUE(node->addRoute("DEVF", serial, "line", options));
    EXPECT_EQ(base, adapterCount());
    const std::map<std::string, ltjson::Json> defaults{{"BaudRate", 115200},
                                                       {"DataBits", 8},
                                                       {"StopBits", 1},
                                                       {"Parity", "odd"},
                                                       {"FlowControl", "NONE"}};
    // The caller's map is filled in by the call: the four missing entries get their defaults, and
    // "odd" is kept as it was given.
    EXPECT_EQ(defaults, options);
    EXPECT_TRUE(node->removeRoute("DEVF", serial, "line"));
}

TEST_F(LatticeNodeTest, SerialRoutesSetTheLineFromTheirOptions) {
    startServer();
    // A pseudo-terminal keeps rate, stop bits and flow control (it forces 8 bits, no parity).
    struct Case {
        std::map<std::string, ltjson::Json> options;
        bool made;
        std::uint32_t rate;
        bool twoStopBits, hardwareFlow, softwareFlow;
    };
    // The empty options stand for the defaults: 115200, one stop bit, no flow control. For stop
    // bits, 2 and 3 both give two and 0 gives one, while 1.5 is refused.
    const std::vector<Case> cases = {
        {{}, true, 115200, false, false, false},
        {{{"BaudRate", 57600}, {"StopBits", 2}, {"Parity", "ODD"}, {"FlowControl", "HARDWARE"}},
         true,
         57600,
         true,
         true,
         false},
        {{{"StopBits", 3}, {"Parity", "EVEN"}, {"FlowControl", "XON_XOFF"}},
         true,
         115200,
         true,
         false,
         true},
        // Texts compare exactly: anything else is no parity and no flow control.
        {{{"StopBits", 0}, {"Parity", "odd"}, {"FlowControl", "hardware"}},
         true,
         115200,
         false,
         false,
         false},
        // One and a half stop bits, mark and space parity: settings the line refuses.
        {{{"StopBits", 1.5}}, false, 0, false, false, false},
        {{{"Parity", "MARK"}}, false, 0, false, false, false},
        {{{"Parity", "SPACE"}}, false, 0, false, false, false},
    };
    int index = 0;
    // Taken by copy, since the port name is added below and addRoute() may write defaults into the
    // map.
    for (Case c : cases) {
        SCOPED_TRACE(index);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        const std::string serial = "PTY" + std::to_string(index++);
        c.options["PortName"] = pty.slavePath();
        // ASSERT stops the test on an unexpected result, because the checks below mean nothing if
        // the route was not made as foreseen.
        ASSERT_EQ(c.made, node->addRoute(serial, LT::ConnectionType::SerialPort, "", c.options));
        if (!c.made) {
            // A line that refused its settings must not leave a route behind either.
            EXPECT_FALSE(node->removeRoute(serial, LT::ConnectionType::SerialPort, ""));
            continue;
        }
        // Probed while the route is still there, through the pseudo-terminal's slave, so the
        // settings come from the line itself and not from the options.
        const LineState line = probeLine(pty.slave());
        ASSERT_TRUE(line.valid);
        EXPECT_EQ(c.rate, line.outputRate);
        EXPECT_EQ(c.twoStopBits, line.twoStopBits);
        EXPECT_EQ(c.hardwareFlow, line.hardwareFlow);
        EXPECT_EQ(c.softwareFlow, line.softwareFlow);
        EXPECT_TRUE(node->removeRoute(serial, LT::ConnectionType::SerialPort, ""));
    }
}

TEST(LatticeNode, RoutingChangesCallTheConnectorAndNotificationsBecomeForcedEvents) {
    // Takes the place of the real event handler: it claims a listener for every URI, so none is
    // held back for want of one, and records what is sent along with the force flag.
    struct Events : EventHandler {
        bool hasListener(const std::string&) override { return true; }
        void send(const std::string& uri, const std::string& event, bool force) override {
            sent.push_back({uri, event, force});
        }
        Response delTask(std::uint32_t, const std::string&) override { return Response(); }
        struct Sent {
            std::string uri, event;
            bool force;
        };
        std::vector<Sent> sent;
    };
    auto manager = std::make_shared<TaskManager>(1);
    auto events = std::make_shared<Events>();
    manager->setEventHandler(events);
    // There is no server here; routing changes and notifications are handed to the node directly.
    auto node = std::make_shared<LT::Lattice>(nullptr, manager);
    ASSERT_TRUE(node->isInitialized());

    std::vector<std::string> calls;
    node->setCallbacks(
        [&](const std::string& serial, std::uint8_t id) {
            calls.push_back("up " + serial + " " + std::to_string(id));
        },
        [&](const std::string& serial, std::uint8_t id) {
            calls.push_back("down " + serial + " " + std::to_string(id));
        });
    // Type 0 reports a device that came up, 1 and 2 one that went, and 3 causes no call: four
    // notifications, three entries.
    for (std::uint8_t type : {0, 1, 2, 3})
        node->routingTableNotify("S" + std::to_string(type), 7, type);
    EXPECT_EQ((std::vector<std::string>{"up S0 7", "down S1 7", "down S2 7"}), calls);
    // Empty callbacks switch the reports off, so the next routing change must neither call the old
    // ones nor fail.
    node->setCallbacks({}, {});
    node->routingTableNotify("S0", 7, 0);
    EXPECT_EQ(3u, calls.size());

    node->notify(parse(R"({"Method":"PUT","Uri":"123/Meas/HR","Body":1})"));
    node->notify(parse(R"({"Uri":7})"));
    ASSERT_EQ(2u, events->sent.size());
    EXPECT_EQ("123/Meas/HR", events->sent[0].uri);
    EXPECT_EQ(1, parse(events->sent[0].event)["Body"].int_value());
    EXPECT_TRUE(events->sent[0].force);
    // A "Uri" that is not a text gives an empty URI, but the event is still sent.
    EXPECT_EQ("", events->sent[1].uri);
    // This drops the test's hold on the task manager, so the node must cope with finding none when
    // it is notified.
    manager.reset();
    node->notify(parse("{}"));  // the task manager is gone: nothing happens
}

TEST_F(LatticeNodeTest, ProvidersAndTheClientAreFreedOnTheirOwnContexts) {
    std::atomic<int> freedOnContext{-1};
    WatchedProvider* watched = nullptr;
    startServer(&watched, &freedOnContext);
    // One answered request first shows that the provider was registered and the client worked, so
    // the errors below come from the shutdown.
    EXPECT_EQ(OK, node->doSync(Operation::GET, "/TvxVersion", "", 3000).status());
    node->shutdown();
    // 1 means that the provider was freed on its own context, and by the time shutdown() returned,
    // as nothing is waited for here.
    EXPECT_EQ(1, freedOnContext.load());
    // Without its client the node answers 500; the middleware itself stays up until it goes.
    EXPECT_EQ(INTERNAL_SERVER_ERROR, request(GET, "kelvor://KDX/Lattice/TvxVersion").status);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, node->subscribeBusyState("X").status());
    std::vector<std::uint8_t> data;
    EXPECT_EQ(INTERNAL_SERVER_ERROR,
              node->streamResourceRequest(Operation::GET, "/x", "", data, 1000, {}, false));
    EXPECT_FALSE(node->updateConnectionType("X", LT::ConnectionType::Tcp));
    server.reset();
    EXPECT_FALSE(lattice::Lattice::getInstance().isInitialized());
}

TEST_F(LatticeNodeTest, ANodeWhoseMiddlewareFailedAnswers503AndStartsNothing) {
    // The middleware already holds its built-in metadata, so the node's bring-up fails.
    ASSERT_EQ(lattice::kOk, lattice::initialize("OTHER001", lattice::Config{}));
    // Set up before the server starts, or the line about the failed bring-up would be missed.
    LogCapture log;
    std::atomic<int> freedOnContext{-1};
    WatchedProvider* watched = nullptr;
    startServer(&watched, &freedOnContext);
    // The server itself starts and takes the provider even so; startServer() checks both.
    EXPECT_FALSE(node->isInitialized());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "could not be brought up"));

    // The same status must come back by each way in: through the server, sync(), doSync() and the
    // stream request. It differs from the 500 of a node that was up and has lost its client.
    EXPECT_EQ(SERVICE_UNAVAILABLE, request(GET, "kelvor://KDX/Lattice/TvxVersion").status);
    EXPECT_EQ(SERVICE_UNAVAILABLE,
              node->sync(Operation::GET, "", "/TvxVersion", "", 1000, true).status());
    EXPECT_EQ(SERVICE_UNAVAILABLE, node->doSync(Operation::GET, "/TvxVersion", "", 1000).status());
    std::vector<std::uint8_t> data;
    EXPECT_EQ(SERVICE_UNAVAILABLE,
              node->streamResourceRequest(Operation::GET, "/x", "", data, 1000, {}, false));
    std::map<std::string, ltjson::Json> none;
    EXPECT_FALSE(node->addRoute("DEVA", LT::ConnectionType::Tcp, "127.0.0.1:1", none));
    // The provider is kept, unregistered, until the node goes.
    EXPECT_EQ(-1, freedOnContext.load());
    server.reset();
    // 0 this time: the provider was never registered, so it is freed by whoever drops the server
    // and not on a context of its own.
    EXPECT_EQ(0, freedOnContext.load());
    // The failed node took nothing down.
    EXPECT_TRUE(lattice::Lattice::getInstance().isInitialized());
    // The test brought this middleware up, and the node leaves it alone, so the test must take it
    // down before another one starts its server.
    lattice::shutdown();
}

TEST(LatticeDebugHook, MiddlewareLinesReachTheDebugLogAtDebugLevel) {
    LogCapture log;
    struct Case {
        const char* text;
        const char* line;
    };
    // Blanks and line ends at the end of a text are cut off, so " \t\n" leaves the bare prefix,
    // and percent signs come through unchanged.
    for (const Case& c : {Case{"route up\n", "<LT> route up"}, Case{" \t\n", "<LT> "},
                          Case{"100%s %n done \r\n", "<LT> 100%s %n done"}}) {
        LogCapture::clear();
        KDXLtDebugOut(true, c.text);
        EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_DEBUG, c.line)) << c.text;
        // The total shows that the text made one line and no further ones, such as an empty one
        // for its line break.
        EXPECT_EQ(1u, LogCapture::total());
    }
    LogCapture::clear();
    // These lines are written at debug level, so with the level set to info nothing may be logged.
    Vellum::setDebugLevel(LOG_LEVEL_INFO);
    KDXLtDebugOut(false, "quiet\n");
    EXPECT_EQ(0u, LogCapture::total());
}

}  // namespace
}  // namespace KDX
