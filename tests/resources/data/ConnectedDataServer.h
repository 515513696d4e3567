#pragma once

// A data node in a small server of its own, in this process, in a folder of its own: the
// connected-devices node, the nodes a test adds beside it, and requests answered in full.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "resources/devices/ConnectedDevices.h"

namespace KDX::test {

// The connected-devices node and, beside it, whatever addNodes() adds.
class ConnectedDataServer : public ServerImpl {
public:
    ConnectedDataServer(const std::string& data, const std::string& config, const std::string& tmp)
        : ServerImpl(data, config, tmp, "KDX") {}
    ~ConnectedDataServer() override {
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

    std::shared_ptr<ConnectedDevices> connected;

protected:
    virtual void addNodes(const std::shared_ptr<Node>& root) = 0;

    void addResources(const std::shared_ptr<Node>& root) override {
        connected = std::make_shared<ConnectedDevices>(this, getTaskManager(), getLattice());
        setConnectedDevices(connected);
        root->createChild(connected);
        addNodes(root);
    }
};

struct ConnectedAnswer {
    Status status;
    std::string reason;
    std::string location;
    ltjson::Json body;
};

template <class TestServer>
class ConnectedDataServerTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kRequestWaitMs = 10000;

    // The server, its folders named from `prefix`, with a thread pool of `threads`.
    void startServer(const std::string& prefix, int threads) {
        mDir = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path(prefix + "%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) {
            boost::filesystem::create_directories(mDir / sub);
        }
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>" << threads
            << "</threadPoolSize></settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
        server = std::make_unique<TestServer>(path("data"), path("config"), path("tmp"));
        server->init();
    }
    void TearDown() override {
        server.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDir, ignored);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    // `legacy` as the node legacy devices' requests are handed to.
    void addLegacyNode(const std::shared_ptr<Node>& legacy) {
        ASSERT_TRUE(server->addResource(
            std::make_shared<ServerNode<JsonBody>>("LegacyDevice", nullptr), ""));
        ASSERT_TRUE(server->addResource(legacy, "LegacyDevice"));
    }

    ConnectedAnswer request(CallType type, const std::string& uri, const std::string& body = "") {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        const auto answer = type == POST  ? sync.post(uri, body, kRequestWaitMs)
                            : type == PUT ? sync.put(uri, body, kRequestWaitMs)
                            : type == DEL ? sync.del(uri, body, kRequestWaitMs)
                                          : sync.get(uri, body, kRequestWaitMs);
        return {answer.status(), answer.mHeader.mReason, answer.mHeader.mLocation, answer.mBody};
    }

    boost::filesystem::path mDir;
    std::unique_ptr<TestServer> server;
};

}  // namespace KDX::test
