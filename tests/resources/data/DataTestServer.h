/*
 * A test hands start() a function that adds its nodes; the fixture then writes the settings,
 * builds the server and runs init(). After that, request() sends one call through a short-lived
 * Sync and returns status, reason and body. start() has to come first, because the server pointer
 * is null until then. TearDown() destroys the server before deleting the folder it works in.
 */
#pragma once

// The resource server core in this process with the data resources a test adds, in a folder
// of its own, and blocking requests to it as a client makes them.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/Node.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"

namespace KDX::test {

class DataTestServer : public ServerImpl {
public:
    using Adder = std::function<void(const Server* server, const std::shared_ptr<Node>& root)>;

    DataTestServer(const std::string& dir, Adder adder)
        : ServerImpl(dir, dir, dir, "KDX"), mAdder(std::move(adder)) {}
    ~DataTestServer() override {
        // Joining in the destructor body means mAdder and the base class still exist while tasks
        // finish. If the task manager has already gone, lock() gives null and nothing is waited
        // for.
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

protected:
    void addResources(const std::shared_ptr<Node>& root) override { mAdder(this, root); }

private:
    Adder mAdder;
};

struct DataAnswer {
    Status status;
    std::string reason;
    ltjson::Json body;
};

class DataServerTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t kWaitMs = 30000;

    void start(DataTestServer::Adder adder) {
        mDir = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("kdx-data-%%%%%%%%");
        boost::filesystem::create_directories(mDir);
        std::ofstream((mDir / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>4</threadPoolSize></settings></vellum>";
        Vellum::setConfigDirectory(mDir);
        // The file and the directory must be in place before the reset, so that settings loaded
        // from here on come from this test's folder.
        Vellum::Settings::reset();
        server = std::make_unique<DataTestServer>(mDir.string(), std::move(adder));
        server->init();
    }

    void TearDown() override {
        server.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(mDir, ignored);
    }

    DataAnswer request(CallType type, const std::string& uri, const std::string& body = "",
                       std::uint64_t waitMs = kWaitMs) {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        // Only POST is told apart: every other call type goes out as a GET.
        const auto answer =
            type == POST ? sync.post(uri, body, waitMs) : sync.get(uri, body, waitMs);
        return {answer.status(), answer.mHeader.mReason, answer.mBody};
    }

    boost::filesystem::path mDir;
    std::unique_ptr<DataTestServer> server;
};

}  // namespace KDX::test
