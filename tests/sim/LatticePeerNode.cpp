#include "LatticePeerNode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/TcpIpServer.h"

namespace lattice::peer {
namespace {

constexpr std::uint8_t kProviderContext = 1;  // "kdx" of the built-in metadata

struct Options {
    std::string serial;
    int port = -1;
    std::string transport = "tcp";
    long keepAliveMs = -1;
    long livenessMs = -1;
    long reconnectMs = -1;
    long adapterTimeoutMs = -1;
    std::size_t echoRequest = 16;
    std::size_t echoResponse = 16;
};

bool parseNumber(const char* text, long& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0) {
        return false;
    }
    out = value;
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        long number = 0;
        if (name == "--serial") {
            options.serial = value;
        } else if (name == "--transport") {
            options.transport = value;
        } else if (name == "--echo-sizes") {
            unsigned request = 0;
            unsigned response = 0;
            if (std::sscanf(value, "%u,%u", &request, &response) != 2 || request == 0 ||
                response == 0 || request > 4096 || response > 4096) {
                return false;
            }
            options.echoRequest = request;
            options.echoResponse = response;
        } else if (!parseNumber(value, number)) {
            return false;
        } else if (name == "--port") {
            options.port = number <= 65535 ? static_cast<int>(number) : -1;
        } else if (name == "--keepalive-ms") {
            options.keepAliveMs = number;
        } else if (name == "--liveness-ms") {
            options.livenessMs = number;
        } else if (name == "--reconnect-ms") {
            options.reconnectMs = number;
        } else if (name == "--adapter-timeout-ms") {
            options.adapterTimeoutMs = number;
        } else {
            return false;
        }
    }
    const bool middleware = options.transport == "tcp" || options.transport == "udp";
    return options.port > 0 && (options.transport == "echo" || middleware) &&
           (!middleware || !options.serial.empty());
}

template <typename F>
bool onContext(std::uint8_t contextId, F f) {
    DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, f, false);
    return call.wasRun();
}

class PeerProvider : public ResourceProvider {
public:
    PeerProvider() : ResourceProvider("peer", kProviderContext) {}

    void onGetRequest(Request& request, const ParameterList&) override {
        mAnswer = mValue;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
    }
    void onPutRequest(Request& request, const ParameterList& parameters) override {
        const Value* value = parameters.getValue(0);
        if (parameters.getCount() == 0 || value == nullptr) {
            returnResult(request, 400);
            return;
        }
        mValue = value->castTo<std::int32_t>();
        mAnswer = mValue;
        returnResultInternal(request, 200, Value(INT32, Value::kLocalFlags, 0, &mAnswer));
        mUpdate = mValue;
        updateResourceInternal(mValueId, Value(INT32, Value::kLocalFlags, 0, &mUpdate),
                               ParameterList::Empty);
    }

    std::uint16_t mValueId = 0;
    std::int32_t mValue = kPeerInitialValue;
    std::int32_t mAnswer = 0;
    std::int32_t mUpdate = 0;
};

// The peer's resources, mounted besides the built-in metadata.
class PeerNode {
public:
    bool mount() {
        using metadata::kNone;
        MetadataBuilder builder(Lattice::getInstance().getNextAvailableApiId());
        const std::uint16_t x = builder.addParameter(builder.addString("x"), true, INT32);
        const std::uint16_t ok = builder.addResponseList(builder.addResponse(200, INT32));
        const std::uint16_t get =
            builder.addOperation(metadata::OPERATION_GET, builder.addParameterList(), ok, 0x1);
        const std::uint16_t put =
            builder.addOperation(metadata::OPERATION_PUT, builder.addParameterList(x), ok, 0x1);
        const std::uint16_t sub = builder.addOperation(
            metadata::OPERATION_SUBSCRIBE, builder.addParameterList(),
            builder.addResponseList(builder.addResponse(200, kNone),
                                    builder.addNotification(INT32, builder.addParameterList())),
            0x1);
        const std::uint16_t unsub =
            builder.addOperation(metadata::OPERATION_UNSUBSCRIBE, builder.addParameterList(),
                                 builder.addResponseList(builder.addResponse(200, kNone)), 0x1);
        const std::uint16_t ops = builder.addOperationList(get, put, kNone, kNone, sub, unsub);
        const std::uint16_t root = builder.addRoot();
        const std::uint16_t peer =
            builder.addResource(builder.addString("peer"), kProviderContext, root, kNone, 0, kNone);
        const std::uint16_t value =
            builder.addResource(builder.addString("value"), kProviderContext, peer, ops, 0, kNone);
        builder.addResource(builder.addString("lost"), kPeerMissingContext, peer, ops, 0, kNone);
        mMap = builder.finish();
        if (mMap == nullptr || ResourceTree::registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE),
                                                                     *mMap) != lattice::kOk) {
            return false;
        }
        mProvider = std::make_unique<PeerProvider>();
        mProvider->mValueId = value;
        Result registered = 0;
        const bool ran = onContext(kProviderContext, [&] {
            registered = mProvider->registerProviderResources(1, &value);
        });
        return ran && registered == lattice::kOk;
    }

    bool link(const Options& options) {
        const auto port = static_cast<std::uint16_t>(options.port);
        if (options.transport == "tcp") {
            mServer = Communication::createTcpIpServerInterface(port);
            return mServer != nullptr && mServer->enable() == lattice::kOk;
        }
        mUdp = Communication::createUdpIpInterface(port);
        if (mUdp == nullptr) {
            return false;
        }
        if (options.adapterTimeoutMs >= 0) {
            mUdp->overrideTimeoutsForTest(options.adapterTimeoutMs, options.adapterTimeoutMs);
        }
        return mUdp->enable() == lattice::kOk;
    }

    void stop() {
        if (mServer != nullptr) {
            mServer->disable();
            Communication::freeTcpIpServerInterface(mServer);
            mServer = nullptr;
        }
        if (mUdp != nullptr) {
            mUdp->disable(true);
            Communication::freeUdpIpInterface(mUdp);
            mUdp = nullptr;
        }
        if (mProvider != nullptr) {
            const std::uint16_t id = mProvider->mValueId;
            onContext(kProviderContext, [&] { mProvider->unregisterProviderResources(1, &id); });
            mProvider.reset();
        }
        if (mMap != nullptr) {
            ResourceTree::unregisterResourceSubtree(*mMap);
            mMap.reset();
        }
    }

private:
    std::unique_ptr<DynamicMetadataMap> mMap;
    std::unique_ptr<PeerProvider> mProvider;
    ICommServer* mServer = nullptr;
    CommAdapter* mUdp = nullptr;
};

// Shortened route timing for tests; the defaults stay unless a value is given.
void applyRouteTiming(const Options& options) {
    LatticeCommunication* communication = Lattice::getInstance().getCommunication();
    if (communication == nullptr) {
        return;
    }
    const auto pick = [](long value, std::uint32_t fallback) {
        return value >= 0 ? static_cast<std::uint32_t>(value) : fallback;
    };
    communication->setTimingForTest(pick(options.keepAliveMs, LatticeCommunication::kKeepAliveMs),
                                    pick(options.livenessMs, LatticeCommunication::kLivenessMs),
                                    pick(options.reconnectMs, LatticeCommunication::kReconnectMs));
}

bool readFully(int fd, char* data, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (stop) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The raw baseline: one connection at a time, each request answered at once.
void serveEcho(int listener, const Options& options, const std::atomic<bool>& stop) {
    std::vector<char> request(options.echoRequest);
    std::vector<char> response(options.echoResponse, 'r');
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (readFully(fd, request.data(), request.size(), stop) &&
               writeFully(fd, response.data(), response.size())) {
        }
        ::close(fd);
    }
}

int listenLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The ready line is all that goes to standard output: the starter may stop reading once it
// has seen it, so everything after (the middleware's diagnostics) goes to standard error.
void announceReady() {
    std::printf("%s\n", kReadyLine);
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

int waitForStop(const sigset_t& signals) {
    int received = 0;
    sigwait(&signals, &received);
    return received;
}

}  // namespace

int runLatticePeer(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --serial S --port P [--transport tcp|udp|echo] [--keepalive-ms N] "
                     "[--liveness-ms N] [--reconnect-ms N] [--adapter-timeout-ms N] "
                     "[--echo-sizes REQ,RESP]\n",
                     argc > 0 ? argv[0] : "lattice_peer");
        return kExitUsage;
    }
    // The stop signals are taken by sigwait alone: blocked before any thread starts, so every
    // thread inherits the mask. A test that dies leaves no peer behind.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) {
        return 0;
    }

    if (options.transport == "echo") {
        const int listener = listenLoopback(options.port);
        if (listener < 0) {
            return kExitLink;
        }
        std::atomic<bool> stop{false};
        std::thread server([&] { serveEcho(listener, options, stop); });
        announceReady();
        waitForStop(signals);
        stop = true;
        server.join();
        ::close(listener);
        return 0;
    }

    if (lattice::initialize(options.serial.c_str(), Config()) != lattice::kOk) {
        return kExitMiddleware;
    }
    applyRouteTiming(options);
    int status = 0;
    {
        PeerNode node;
        if (!node.mount()) {
            status = kExitMiddleware;
        } else if (!node.link(options)) {
            status = kExitLink;
        } else {
            announceReady();
            waitForStop(signals);
        }
        node.stop();
    }
    lattice::shutdown();
    return status;
}

}  // namespace lattice::peer
