// The assembled server behind its WebSocket front end, in this process: a request sent over
// the WebSocket to kelvor://KDX/Lattice/net/<serial>/... reaches the device simulator over a
// route the middleware node made, and the answer comes back on the connection.
#include "core/appserver/WebsocketServer.h"

#include <gtest/gtest.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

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
#include "server/ServerLoaded.h"
#include "server/StandIns.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using WsClient = websocketpp::client<websocketpp::config::asio_client>;
using testsupport::waitFor;

// One connection; answers are taken in the order they arrive.
class Client {
public:
    explicit Client(std::uint16_t port) {
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        mClient.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mHdl = hdl;
            mOpen = true;
            mChanged.notify_all();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, WsClient::message_ptr m) {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.push_back(m->get_payload());
            mChanged.notify_all();
        });
        websocketpp::lib::error_code error;
        auto connection = mClient.get_connection("ws://127.0.0.1:" + std::to_string(port), error);
        EXPECT_FALSE(error) << error.message();
        if (!error) mClient.connect(connection);
        mThread = std::thread([this] { mClient.run(); });
    }
    ~Client() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            websocketpp::lib::error_code ignored;
            if (mOpen) mClient.close(mHdl, websocketpp::close::status::normal, "", ignored);
        }
        mThread.join();
    }

    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mOpen; });
    }

    ltjson::Json request(int id, const std::string& method, const std::string& uri,
                         const ltjson::Json& body = ltjson::Json("")) {
        const ltjson::Json message = ltjson::Json::object{{"Type", "Request"},
                                                          {"RequestId", id},
                                                          {"Method", method},
                                                          {"Uri", uri},
                                                          {"Body", body}};
        websocketpp::lib::error_code error;
        mClient.send(mHdl, message.dump(), websocketpp::frame::opcode::text, error);
        EXPECT_FALSE(error) << error.message();
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(20),
                               [this] { return !mMessages.empty(); })) {
            ADD_FAILURE() << "no answer to " << uri;
            return {};
        }
        std::string text = mMessages.front();
        mMessages.pop_front();
        std::string parseError;
        return ltjson::Json::parse(text, parseError);
    }

private:
    WsClient mClient;
    websocketpp::connection_hdl mHdl;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::string> mMessages;
    bool mOpen = false;
};

TEST(MiddlewareOverWebsocket, ARequestToADeviceOnANodeRouteComesBackOnTheConnection) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-ws-%%%%%%%%");
    for (const char* sub : {"data", "sim"}) fs::create_directories(dir / sub);
    std::ofstream((dir / "data" / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>2</threadPoolSize>"
           "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled></settings></vellum>";
    Vellum::setConfigDirectory(dir / "data");
    Vellum::Settings::reset();

    // The simulator first: a TCP route whose first connect fails is not tried again.
    const std::string serial = "WSSIM" + std::to_string(getpid() % 100000);
    const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);
    lattice::test::SimulatorProcess simulator;
    ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort), "--fsroot",
                                 (dir / "sim" / "fsroot/").string()},
                                (dir / "sim").string()));

    const std::string data = (dir / "data").string();
    std::shared_ptr<ServerLoaded> server;
    WebsocketServer front;
    const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
    std::thread network([&] {
        front.Run(
            [&] {
                auto made = std::make_shared<ServerLoaded>(data, data, data);
                made->init(
                    std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                        data, data, data),
                    ServerLoaded::kFeatureMask, nullptr);
                server = made;
                return made;
            },
            port);
    });
    ASSERT_TRUE(waitFor([&] { return front.getKDX() != nullptr; }));
    const auto node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
    ASSERT_NE(node, nullptr);
    std::map<std::string, ltjson::Json> options;
    ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp,
                               "127.0.0.1:" + std::to_string(simPort), options));
    EXPECT_TRUE(waitFor([&] { return lattice::test::routeEstablished(serial); }));

    {
        Client client(port);
        ASSERT_TRUE(client.waitOpen());
        const std::string device = "kelvor://KDX/Lattice/net/" + serial;
        const ltjson::Json info = client.request(1, "GET", device + "/Info");
        EXPECT_EQ(200, info["Status"].int_value()) << info.dump();
        EXPECT_EQ(1, info["RequestId"].int_value());
        EXPECT_EQ(serial, info["Body"]["Content"]["serial"].string_value()) << info.dump();
        const ltjson::Json put =
            client.request(2, "PUT", device + "/Dev/Time", ltjson::Json::object{{"value", 4711}});
        EXPECT_EQ(200, put["Status"].int_value()) << put.dump();
        const ltjson::Json time = client.request(3, "GET", device + "/Dev/Time");
        EXPECT_EQ(4711, time["Body"]["Content"].int_value()) << time.dump();
    }
    front.Stop();
    network.join();
    node->removeRoute(serial, LT::ConnectionType::Tcp, "127.0.0.1:" + std::to_string(simPort));
    EXPECT_EQ(0, simulator.stop());
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace KDX
