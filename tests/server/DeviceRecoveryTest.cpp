// A discovered watch whose route is lost while it stays listed comes back once it answers again
// (stopped and continued, or killed and started again at once), connected once more; one that
// goes for good stays lost and is not tried again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Json.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/devices/DeviceDiscovery.h"
#include "server/ServerOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

using ltjson::Json;
using testsupport::waitFor;
using testsupport::WsTestClient;
using Clock = std::chrono::steady_clock;

// Short route timing on both sides, so that a loss is noticed and a return tried in seconds.
constexpr std::uint32_t kKeepAliveMs = 300;
constexpr std::uint32_t kLivenessMs = 3000;
constexpr std::uint32_t kReconnectMs = 1500;
// What a return may take beyond the reconnection interval: the connect sequence's requests.
constexpr std::chrono::seconds kReturnSlack{10};

class DeviceRecovery : public test::ServerOverWebsocket {
protected:
    void SetUp() override {
        makeFolders("kdx-recovery-");
        useSettings("<threadPoolSize>2</threadPoolSize><latticeSerial>RVKDX0001</latticeSerial>");
        serial = "RVSIM" + std::to_string(getpid() % 100000);
        simPort = lattice::test::freePort(SOCK_STREAM);
        ASSERT_NO_FATAL_FAILURE(startServer());
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            kKeepAliveMs, kLivenessMs, kReconnectMs);
        discovery =
            std::dynamic_pointer_cast<LT::DeviceDiscovery>(server->getDeviceConnector().lock());
        ASSERT_NE(discovery, nullptr);
        // Started again, so that its retries take the shortened interval.
        discovery->resetDeviceDiscoverer();

        client = std::make_unique<WsTestClient>(port);
        listener = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        ASSERT_TRUE(listener->waitOpen());
        for (const char* name : {"ConnectingDevices", "ConnectedDevices"}) {
            const Json answer =
                listener->request(++requestId, "POST", "kelvor://KDX/EventListener",
                                  Json::object{{"Uri", std::string("kelvor://KDX/") + name}});
            ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
        }

        ASSERT_TRUE(startSimulator());
        ASSERT_TRUE(waitListed(true, std::chrono::seconds(60)));
        ASSERT_TRUE(waitEvents([&] { return connectEvents() == 1; })) << dumpEvents(0);
    }

    bool startSimulator() {
        return simulator.start(
            {"--serial", serial, "--port", std::to_string(simPort), "--keepalive-ms",
             std::to_string(kKeepAliveMs), "--liveness-ms", std::to_string(kLivenessMs),
             "--reconnect-ms", std::to_string(kReconnectMs), "--fsroot",
             (dir / "sim" / "fsroot/").string()},
            (dir / "sim").string(), lattice::test::SimulatorProcess::Announce::Yes);
    }

    // Whether GET kelvor://KDX/ConnectedDevices lists the watch.
    bool listed() {
        const Json answer = client->request(++requestId, "GET", "kelvor://KDX/ConnectedDevices");
        for (const Json& device : answer["Body"]["Devices"].array_items()) {
            if (device.string_value() == serial) return true;
        }
        return false;
    }

    bool waitListed(bool expected, std::chrono::milliseconds limit) {
        return waitFor([&] { return listed() == expected; }, limit);
    }

    void takeEvents() {
        for (Json& event : listener->takeAll()) events.push_back(std::move(event));
    }

    bool waitEvents(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitFor(
            [&] {
                takeEvents();
                return done();
            },
            limit);
    }

    // The events of one subscription that name the watch, from `from` on.
    std::vector<Json> eventsOf(const std::string& name, std::size_t from = 0) const {
        std::vector<Json> found;
        for (std::size_t i = from; i < events.size(); ++i) {
            // An event carries the resource, the method and the body of the change.
            if (events[i]["Body"]["Uri"].string_value() != "kelvor://KDX/" + name) continue;
            if (events[i].dump().find(serial) == std::string::npos) continue;
            found.push_back(events[i]);
        }
        return found;
    }

    // The connecting states published for the watch, from `from` on.
    std::vector<std::string> states(std::size_t from = 0) const {
        std::vector<std::string> found;
        for (const Json& event : eventsOf("ConnectingDevices", from)) {
            found.push_back(event["Body"]["Body"]["State"].string_value());
        }
        return found;
    }

    int countMethod(const char* method, std::size_t from) const {
        int count = 0;
        for (const Json& event : eventsOf("ConnectedDevices", from)) {
            if (event["Body"]["Method"].string_value() == method) ++count;
        }
        return count;
    }
    int connectEvents(std::size_t from = 0) const { return countMethod("POST", from); }
    int deleteEvents(std::size_t from = 0) const { return countMethod("DEL", from); }

    // Reported lost: the Disconnected state, the DEL on ConnectedDevices, no longer listed.
    void expectLost(std::size_t from) {
        EXPECT_TRUE(waitEvents(
            [&] {
                const auto seen = states(from);
                return deleteEvents(from) == 1 &&
                       std::find(seen.begin(), seen.end(), "Disconnected") != seen.end();
            },
            std::chrono::seconds(20)))
            << dumpEvents(from);
        EXPECT_FALSE(listed());
    }

    // Listed again within the reconnection interval and a little, through one connect sequence;
    // `deletes` are the DEL events expected from `from` on (the loss's own, when `from` is
    // before it).
    void expectBack(std::size_t from, Clock::time_point since, int deletes = 0) {
        EXPECT_TRUE(waitListed(true, std::chrono::milliseconds(kReconnectMs) + kReturnSlack));
        EXPECT_LT(Clock::now() - since, std::chrono::milliseconds(kReconnectMs) + kReturnSlack);
        EXPECT_TRUE(waitEvents([&] { return connectEvents(from) == 1; })) << dumpEvents(from);
        // Several intervals later, still the one connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReconnectMs));
        takeEvents();
        EXPECT_EQ(1, connectEvents(from)) << dumpEvents(from);
        EXPECT_EQ(deletes, deleteEvents(from)) << dumpEvents(from);
        // Both states of a connect; the events travel through the server's task pool, which
        // does not keep their order.
        const auto seen = states(from);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "AboutToConnect"), seen.end())
            << dumpEvents(from);
        EXPECT_NE(std::find(seen.begin(), seen.end(), "FinishConnect"), seen.end())
            << dumpEvents(from);
        EXPECT_TRUE(listed());
        const Json info = client->request(++requestId, "GET", "kelvor://" + serial + "/Info");
        EXPECT_EQ(200, info["Status"].int_value()) << info.dump();
    }

    std::string dumpEvents(std::size_t from) const {
        std::string text;
        for (std::size_t i = from; i < events.size(); ++i) text += events[i].dump() + "\n";
        return text;
    }

    std::uint16_t simPort = 0;
    std::shared_ptr<LT::DeviceDiscovery> discovery;
    std::unique_ptr<WsTestClient> client;
    std::unique_ptr<WsTestClient> listener;
    std::vector<Json> events;
    int requestId = 0;
};

TEST_F(DeviceRecovery, AStoppedWatchIsLostAndConnectedAgainWhenItContinues) {
    const std::size_t before = events.size();
    simulator.signal(SIGSTOP);
    expectLost(before);
    // Stopped for longer than the liveness window, as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLivenessMs));
    const std::size_t lost = events.size();
    simulator.signal(SIGCONT);
    expectBack(lost, Clock::now());
}

TEST_F(DeviceRecovery, AKilledWatchStartedAgainAtOnceIsConnectedAgain) {
    const std::size_t before = events.size();
    simulator.kill();
    const auto restarted = Clock::now();
    ASSERT_TRUE(startSimulator());
    expectLost(before);
    // Counted from before the loss: the watch started again at once may be connected again
    // while the loss is still being waited for, its POST taken with the loss's events.
    expectBack(before, restarted, 1);
}

// Connection attempts reaching a port: each is one connect of the watch's adapter.
class PortWatch {
public:
    explicit PortWatch(std::uint16_t port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        mListening = ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(mFd, 16) == 0;
    }
    ~PortWatch() { ::close(mFd); }
    bool listening() const { return mListening; }

    // Accepts (and closes) what arrives during `span`; answers how many came from this process.
    int count(std::chrono::milliseconds span) {
        int accepted = 0;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const int peer = ::accept(mFd, reinterpret_cast<sockaddr*>(&from), &length);
                if (peer >= 0) {
                    if (openedHere(ntohs(from.sin_port))) ++accepted;
                    ::close(peer);
                }
            }
        }
        return accepted;
    }

private:
    // Whether the connection from this local port was opened by this process: the services of
    // tests running beside this one discover every simulator on the machine and may try its
    // port too.
    static bool openedHere(std::uint16_t port) {
        std::set<std::string> inodes;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
            if (target.rfind("socket:[", 0) == 0 && target.size() > 9) {
                inodes.insert(target.substr(8, target.size() - 9));
            }
        }
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode)) {
                return true;
            }
        }
        return false;
    }

    int mFd = -1;
    bool mListening = false;
};

TEST_F(DeviceRecovery, AWatchThatEndsStaysLostAndIsNotTriedAgain) {
    const std::size_t before = events.size();
    EXPECT_EQ(0, simulator.stop());
    EXPECT_FALSE(boost::filesystem::exists(dir / "sim" / "simulator.tmp"));
    expectLost(before);
    // Discovery has let it go.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& known : discovery->knownDevices()) {
            if (known.serial == serial) return false;
        }
        return true;
    }));

    PortWatch watch(simPort);
    ASSERT_TRUE(watch.listening());
    EXPECT_EQ(0, watch.count(std::chrono::milliseconds(4 * kReconnectMs)));
    takeEvents();
    EXPECT_EQ(0, connectEvents(before)) << dumpEvents(before);
    EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace KDX
