// A service's place is its creator's from the moment it is numbered: claims of the next id,
// sent by other clients while services are made, never take it from the creator, and the
// claim of a client that has just gone never shuts a new service down.
#include "resources/devices/ServiceManager.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/common/StringConversions.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Lattice.h"
#include "lattice/middleware/metadata/gen/MetadataCompiler.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;

// One resource on a local context, so that the service gets a provider that takes
// notifications.
constexpr const char* kDescription = R"({
  "contexts": [{"name": "application", "thread": "none"}, {"name": "kdx", "thread": "none"},
               {"name": "kdxtest", "thread": "none"}],
  "resources": [{"name": "Svc", "api": 40, "context": "kdxtest", "children": [
    {"name": "Value",
     "GET": {"responses": [{"code": 200, "type": "INT32"}]},
     "SUBSCRIBE": {"responses": [{"code": 204}, {"notification": true, "type": "INT32"}]},
     "UNSUBSCRIBE": {"responses": [{"code": 200}]}}]}]
})";

// The core server with its middleware node and the service manager below the API root.
class ServiceServer : public ServerImpl {
public:
    using ServerImpl::getTaskManager;
    using ServerImpl::ServerImpl;

protected:
    void addResources(const std::shared_ptr<Node>& apiRoot) override {
        apiRoot->createChild(
            std::make_shared<ServiceManager>(this, getTaskManager(), getLattice().lock()));
    }
};

struct Answer {
    Status status = Response::kNoStatus;
    std::string location;
};

// One request of the client whose connection the token stands for, its answer waited for.
// As an owner the client approves whatever reaches it.
Answer call(const ServerImpl& server, CallType type, const std::string& uri,
            const std::string& body, const std::weak_ptr<const void>& client) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Callback callback(Callback::Function(
        [promise](std::uint32_t, CallType kind, const Header& header, const void*) {
            if (kind != RESPONSE) return Response(OK, {}, {}, {});
            promise->set_value({header.mStatus, header.mLocation});
            return Response();
        }));
    callback.setRequester(client);
    std::uint32_t id = 0;
    if (type == POST) id = server.post(uri, body, callback);
    if (type == PUT) id = server.put(uri, body, callback);
    if (type == DEL) id = server.del(uri, body, callback);
    if (id == 0) return {};
    auto answer = promise->get_future();
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    return answer.get();
}

TEST(ServiceClaims, TheCreatorOwnsEveryServiceItIsToldOfWhileOthersClaimItsId) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-claims-%%%%%%%%");
    for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(dir / sub);
    std::ofstream((dir / "config" / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>4</threadPoolSize>"
           "<latticeSerial>CLAIM0001</latticeSerial></settings></vellum>";
    Vellum::setConfigDirectory(dir / "config");
    Vellum::Settings::reset();
    const std::vector<std::uint8_t> blob = lattice::metagen::compileDescription(kDescription);
    std::ofstream((dir / "data" / "service.ltr").string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()),
               static_cast<std::streamsize>(blob.size()));
    {
        ServiceServer server((dir / "data").string(), (dir / "config").string(),
                             (dir / "tmp").string(), "KDX",
                             [](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                                 return std::make_shared<LT::Lattice>(owner, std::move(tasks));
                             });
        server.init();
        const auto tasks = server.getTaskManager().lock();
        ASSERT_NE(nullptr, tasks);
        const std::string manager = "kelvor://KDX/ServiceManager";

        // Other clients claim the id the next service gets, over and over; one of them has
        // always just closed its connection.
        std::atomic<unsigned> next{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> claimers;
        for (int claimer = 0; claimer < 3; ++claimer) {
            claimers.emplace_back([&, claimer] {
                while (!done) {
                    auto token = std::make_shared<int>(claimer);
                    const std::weak_ptr<const void> client = token;
                    if (claimer == 0) token.reset();
                    call(server, POST, manager,
                         R"({"Uri":")" + manager + "/" + std::to_string(next.load()) + R"("})",
                         client);
                }
            });
        }

        const auto creator = std::make_shared<int>(-1);
        const unsigned kRounds = 100;
        for (unsigned round = 0; round < kRounds; ++round) {
            next = round;
            const Answer made =
                call(server, POST, manager, R"({"MetadataPath":"service.ltr"})", creator);
            const std::string location = "KDX/ServiceManager/" + std::to_string(round);
            EXPECT_EQ(OK, made.status) << "round " << round;
            EXPECT_EQ(location, made.location) << "round " << round;
            const auto owner = tasks->findTask(Util::tolower(location), true);
            EXPECT_TRUE(owner && owner->getCallback().isFrom(creator)) << "round " << round;
            // The service still runs: its resource takes a notification.
            EXPECT_EQ(OK, call(server, PUT, manager + "/Notification",
                               R"({"Uri":"/Svc/Value","Content":1})", creator)
                              .status)
                << "round " << round;
            // Its creator ends it, so the next round mounts the same metadata again.
            EXPECT_EQ(OK, call(server, DEL, "kelvor://" + location, "", creator).status)
                << "round " << round;
            if (::testing::Test::HasFailure()) break;
        }
        done = true;
        for (auto& claimer : claimers) claimer.join();
    }
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace KDX
