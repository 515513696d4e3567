// Request and result round trips between two middleware nodes in two processes over TCP
// loopback, against a raw TCP ping-pong of the same frame sizes in the same run. The second
// node is the device simulator in a process of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LatticePeerNode.h"
#include "SimulatorProcess.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/ResourceClient.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/protocol/MessageDispatcher.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/IpReceiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lattice;

constexpr const char* kPeerSerial = "PEER01";
constexpr const char* kPeerValue = "/net/PEER01/peer/value";
constexpr std::uint8_t kClientContext = 0;
constexpr int kRoundTripsPerIteration = 100;

// Runs f on the given context and tells whether it ran. Callers pass lambdas that write their
// locals by reference and read those locals right after, so they count on f being finished when
// this returns.
template <typename F>
bool onContext(std::uint8_t contextId, F f) {
    DpcFunctor::SyncDpcFunctionCallWrapper call(contextId, f, false);
    return call.wasRun();
}

// Frames as this node's protocol writes them, to size the raw baseline.
struct FrameSizes {
    std::size_t request = 0;
    std::size_t result = 0;
};

// Lets the node's own dispatcher write one GET request and one result into a dummy link that notes
// the length instead of sending. Needs a running middleware and a resolved target.
FrameSizes measureFrameSizes(ResourceId target) {
    struct Capture : IMessageDispatcher::IDispatcher {
        IBufferPool& getBufferPool() override { return *Lattice::getInstance().getBufferPool(); }
        std::uint32_t getPayloadOffset() override { return 0; }
        Result dispatch(std::uint8_t, Buffer* buffer, std::uint8_t,
                        IMessageDispatcher::SendOptions) override {
            // The length must be read first: after free() the buffer belongs to the pool again.
            size = buffer->mLength;
            getBufferPool().free(buffer);
            return 200;
        }
        std::size_t size = 0;
    } capture;
    IMessageDispatcher& dispatcher = IProtocol::getInstanceForInternalUse().getMessageDispatcher();
    Request request(Request::KIND_PENDING, REQUEST_GET, 1, ClientId(1, 0, kClientContext), target);
    FrameSizes sizes;
    dispatcher.dispatchProviderRequest(request, ParameterList::Empty, capture, nullptr, false);
    // Both frames pass through the same capture, so this must be copied before the second dispatch
    // overwrites it.
    sizes.request = capture.size;
    std::int32_t answer = lattice::peer::kPeerInitialValue;
    dispatcher.dispatchClientResult(request, 200, Value(INT32, Value::kLocalFlags, 0, &answer),
                                    capture, nullptr, false);
    sizes.result = capture.size;
    return sizes;
}

// Runs a chain of GETs on its own context: each result sends the next request, so the
// measurement holds nothing but the link and the two nodes.
class ChainClient : public ResourceClient {
public:
    ChainClient() : ResourceClient("bench", kClientContext) {}

    void onGetResourceResult(std::uint16_t, ResourceId resourceId, Result result) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mResolved = resourceId;
            mResult = result;
            mDone = true;
        }
        mChanged.notify_all();
    }

    // For count 100 and depth 8, run() issues requests 1 to 8, results 1 to 92 issue requests 9 to
    // 100, results 93 to 99 just return, and result 100 falls through and ends the run. Any result
    // other than kOk ends it at once.
    void onGetResult(std::uint16_t, ResourceId, Result result, const Value&) override {
        ++mCompleted;
        if (result == lattice::kOk && mIssued < mCount) {
            ++mIssued;
            // 202 means that the request is under way and its result will come here later. Any
            // other return becomes the outcome of the whole run.
            result = asyncRequest(mTarget, REQUEST_GET, AsyncRequestOptions::Empty);
            if (result == 202) {
                return;
            }
        } else if (result == lattice::kOk && mCompleted < mCount) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mResult = result;
            mDone = true;
        }
        mChanged.notify_all();
    }

    // Asks for the id behind a path, with a timeout of 300 ms. On failure resolved receives
    // whatever id the member last held, so the caller has to check the result first.
    Result resolve(const char* path, ResourceId& resolved) {
        AsyncRequestOptions options;
        options.mTimeoutMs = 300;
        Result sent = 0;
        start([&] { sent = asyncGetResource(path, options); });
        const Result result = finish(sent);
        resolved = mResolved;
        return result;
    }

    // count GETs with at most depth of them in flight.
    Result run(ResourceId target, int count, int depth) {
        // Set before the first request goes out, since results on the context read all four. The
        // previous run must therefore be over before the next begins.
        mTarget = target;
        mCount = count;
        mIssued = 0;
        mCompleted = 0;
        Result sent = 0;
        start([&] {
            while (mIssued < depth && mIssued < mCount) {
                // Counted before the call, because the answer may arrive inside it and onGetResult
                // compares mIssued with mCount.
                ++mIssued;
                sent = asyncRequest(mTarget, REQUEST_GET, AsyncRequestOptions::Empty);
                if (sent != 202) {
                    return;
                }
            }
        });
        return finish(sent);
    }

private:
    // The first call may answer at once, on the context's thread: no lock held across it.
    template <typename F>
    void start(F f) {
        {
            // Cleared before f runs, so that an answer arriving inside f is not wiped out.
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = false;
            mResult = 0;
        }
        onContext(kClientContext, f);
    }
    Result finish(Result sent) {
        if (!lattice::isSuccess(sent)) {
            return sent;
        }
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate covers a result that came before the wait began, as well as spurious
        // wake-ups. The 10 s limit applies to the whole chain, not to each round trip, and running
        // out of it gives 408.
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mDone; }) ? mResult
                                                                                        : 408;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mDone = false;
    Result mResult = 0;
    ResourceId mResolved;
    ResourceId mTarget;
    int mCount = 0;
    int mIssued = 0;
    int mCompleted = 0;
};

// The node of this process, linked over TCP to a peer process.
struct LinkedNodes {
    LinkedNodes() {
        if (lattice::initialize("BENCHNODE01", Config()) != lattice::kOk) {
            error = "the middleware did not start";
            return;
        }
        // A receiver may exist already; only one made here is marked as owned and deleted by the
        // destructor.
        if (IpReceiver::getInstance() == nullptr) {
            ownReceiver = IpReceiver::createInstance(Lattice::getInstance().getConfig());
        }
        const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
        if (!peer.start({"--serial", kPeerSerial, "--port", std::to_string(port), "--transport",
                         "tcp", "--no-announce"})) {
            error = "the peer did not start";
            return;
        }
        adapter = Communication::createTcpIpClientInterface();
        RoutingTableEntryHandle handle = RoutingTableEntryHandle::Invalid;
        const std::string address = "127.0.0.1:" + std::to_string(port);
        if (adapter == nullptr ||
            adapter->addRoute(address.c_str(), kPeerSerial, 0, false, handle) != lattice::kOk ||
            adapter->enable() != lattice::kOk) {
            error = "no route to the peer";
            return;
        }
        client = std::make_unique<ChainClient>();
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Resolving succeeds only once the link is up, so it also serves as the wait for the
        // connection. A try that times out costs 300 ms plus the 50 ms pause, so about 14 fit into
        // the 5 s.
        while (Clock::now() < deadline && client->resolve(kPeerValue, target) != lattice::kOk) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (Clock::now() >= deadline) {
            error = "the peer's resource did not resolve (no link)";
            return;
        }
        sizes = measureFrameSizes(target);
    }
    // The client goes first, while the middleware and the link still exist; the middleware shuts
    // down last. The adapter is null if the constructor returned before creating it.
    ~LinkedNodes() {
        client.reset();
        if (adapter != nullptr) {
            adapter->disable(true);
            Communication::freeTcpIpClientInterface(adapter);
        }
        peer.stop();
        if (ownReceiver) {
            IpReceiver::deleteInstance();
        }
        lattice::shutdown();
    }

    std::string error;
    lattice::test::SimulatorProcess peer;
    CommAdapter* adapter = nullptr;
    bool ownReceiver = false;
    std::unique_ptr<ChainClient> client;
    ResourceId target;
    // Sizes of a GET request frame and its result frame; the raw baseline uses them too.
    FrameSizes sizes{12, 16};
};

LinkedNodes* gNodes = nullptr;

void BM_LatticeGetRoundTrip(benchmark::State& state) {
    if (!gNodes->error.empty()) {
        state.SkipWithError(gNodes->error.c_str());
        return;
    }
    for (auto _ : state) {
        const Result result = gNodes->client->run(gNodes->target, kRoundTripsPerIteration,
                                                  static_cast<int>(state.range(0)));
        if (result != lattice::kOk) {
            state.SkipWithError(("a round trip failed: " + std::to_string(result)).c_str());
            break;
        }
    }
    // One item is one round trip. At depth 8 the time per item is elapsed time divided by
    // completed round trips, not the delay that one request sees.
    state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
    state.counters["request_bytes"] = static_cast<double>(gNodes->sizes.request);
    state.counters["result_bytes"] = static_cast<double>(gNodes->sizes.result);
}
// The argument: requests in flight at once.
BENCHMARK(BM_LatticeGetRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

void BM_RawTcpPingPong(benchmark::State& state) {
    const std::size_t requestSize = gNodes->sizes.request;
    const std::size_t resultSize = gNodes->sizes.result;
    const std::uint16_t port = lattice::test::freePort(SOCK_STREAM);
    lattice::test::SimulatorProcess echo;
    const bool started = echo.start({"--port", std::to_string(port), "--transport", "echo",
                                     "--echo-sizes",
                                     std::to_string(requestSize) + "," + std::to_string(resultSize)});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!started ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        state.SkipWithError("the echo peer is not reachable");
        return;
    }
    // Without this, Nagle's algorithm could hold back a small request while an earlier one is
    // unacknowledged, which would distort the run at depth 8.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> request(requestSize, 'q');
    std::vector<char> result(resultSize);
    const int depth = static_cast<int>(state.range(0));
    bool failed = false;
    // Once failed is set it stays set and nothing more is sent. A short send counts as a failure,
    // since the rest of the frame is not resumed.
    const auto sendRequest = [&] {
        failed = failed || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(request.size());
    };
    for (auto _ : state) {
        int issued = 0;
        // Mirrors ChainClient::run: at depth 8, 8 requests go out at first, results 1 to 92 each
        // release one more, and the last 8 are only received.
        for (; issued < depth && issued < kRoundTripsPerIteration; ++issued) {
            sendRequest();
        }
        for (int done = 0; done < kRoundTripsPerIteration && !failed; ++done) {
            std::size_t got = 0;
            while (!failed && got < result.size()) {
                // TCP keeps no message boundaries: one result may come in pieces, and asking only
                // for the missing bytes leaves the next result in the socket.
                const ssize_t n = ::recv(fd, result.data() + got, result.size() - got, 0);
                failed = n <= 0;
                // A negative n must not be added, as the cast would turn it into a huge size.
                got += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            if (issued < kRoundTripsPerIteration) {
                ++issued;
                sendRequest();
            }
        }
        if (failed) {
            state.SkipWithError("the echo peer went away");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kRoundTripsPerIteration);
    state.counters["request_bytes"] = static_cast<double>(requestSize);
    state.counters["result_bytes"] = static_cast<double>(resultSize);
}
BENCHMARK(BM_RawTcpPingPong)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    int status = 0;
    {
        LinkedNodes nodes;
        gNodes = &nodes;
        // The error is printed once here; the middleware benchmark then skips itself, while the
        // raw one still runs with the default frame sizes.
        if (!nodes.error.empty()) {
            std::fprintf(stderr, "bench_lattice_link: %s\n", nodes.error.c_str());
        }
        benchmark::RunSpecifiedBenchmarks();
        // Cleared because the end of this block destroys the nodes, and with them stops the peer,
        // before the library shuts down.
        gNodes = nullptr;
    }
    benchmark::Shutdown();
    return status;
}
