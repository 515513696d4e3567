#pragma once

#include "core/kdx/BodyKinds.h"
#include "core/kdx/Callback.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace KDX {

class Server;

// Receives the callbacks of blocking requests and hands each RESPONSE to the thread waiting
// for its task id. Every other call goes to the user callback.
template <class Body>
class SyncCallback : public std::enable_shared_from_this<SyncCallback<Body>> {
public:
    using BodyType = typename Body::Type;
    using Function = Callback::Function;

    struct TResponse {
        Header mHeader;
        BodyType mBody{};

        TResponse(Header header, BodyType body)
            : mHeader(std::move(header)), mBody(std::move(body)) {}
        // A failure of the blocking request itself, not an answer of a resource.
        explicit TResponse(Status status) : mHeader(status, "sync_wait_error", 0, {}, 0) {}
        Status status() const { return mHeader.mStatus; }
    };

    // Used for a time-out of 0 and for every wait under the setting debugTimeouts.
    static constexpr std::uint64_t kUnboundedTimeout = 600000000;

    explicit SyncCallback(Function user);

    Response operator()(std::uint32_t taskId, CallType type, const Header& header,
                        const void* body);
    // The caller holds the lock.
    void convert(std::uint32_t taskId, const Header& header, const void* body);
    void store(std::uint32_t taskId, Header&& header, BodyType&& body, Response&& error);
    // With wait set, waits up to the time-out for the RESPONSE of the task; without, takes
    // only one that is already there.
    TResponse waitFor(std::uint32_t taskId, bool wait, std::uint64_t timeoutMs);

    // How many results are held for nobody yet; for the tests of the collector.
    std::size_t pending() const;

private:
    Function mUser;
    std::condition_variable mCondition;
    bool mDebugTimeouts;
    mutable std::mutex mLock;
    std::map<std::uint32_t, std::unique_ptr<TResponse>> mResponses;
    // Tasks whose waiter gave up: their late answers are dropped on arrival.
    std::set<std::uint32_t> mAbandoned;
};

// The retry loop around one blocking request.
template <class Body>
class SyncBase {
public:
    using TResponse = typename SyncCallback<Body>::TResponse;
    using Function = Callback::Function;

    struct Retry {
        std::uint32_t mAttempts = 1;
        std::chrono::milliseconds mWait{0};
        // Statuses that end the retrying; empty: the first answer, whatever it is.
        std::set<Status> mAccepted;
    };

    SyncBase(Retry retry, Function user);
    virtual ~SyncBase();

    SyncBase(const SyncBase&) = delete;
    SyncBase& operator=(const SyncBase&) = delete;

    // Throws KDX::Exception when an answer's header is invalid.
    TResponse waitFor(const std::function<std::uint32_t()>& send, bool wait,
                      std::uint64_t timeoutMs);

protected:
    // What the server is given with every request: it reaches the collector only while it
    // lives, and answers 500 after.
    Callback callback() const;

    Retry mRetry;
    Function mCallback;
    std::shared_ptr<SyncCallback<Body>> mCollector;
};

// Blocking requests by full URI.
template <class Body>
class Sync : public SyncBase<Body> {
public:
    using typename SyncBase<Body>::TResponse;
    using typename SyncBase<Body>::Retry;
    using typename SyncBase<Body>::Function;

    Sync(Retry retry, Function user, const Server* server);
    ~Sync() override;

    virtual TResponse post(const std::string& uri, const std::string& body,
                           std::uint64_t timeoutMs);
    virtual TResponse get(const std::string& uri, const std::string& body, std::uint64_t timeoutMs);
    virtual TResponse put(const std::string& uri, const std::string& body, std::uint64_t timeoutMs);
    virtual TResponse del(const std::string& uri, const std::string& body, std::uint64_t timeoutMs);

    void setServer(const Server* server) { mServer = server; }
    const Server* getServer() const { return mServer; }

protected:
    // With a client's request as the cause, the request acts on that client's behalf (see
    // Callback::setOnBehalfOf).
    TResponse request(CallType type, const std::string& uri, const std::string& body,
                      std::uint64_t timeoutMs, const Header* cause = nullptr);

    const Server* mServer;
};

// Blocking requests by path on the private scheme, so that they run on the private pool.
template <class Body>
class SyncInternal : public Sync<Body> {
public:
    using typename Sync<Body>::TResponse;
    using Sync<Body>::Sync;

    TResponse post(const std::string& path, const std::string& body,
                   std::uint64_t timeoutMs) override;
    // A post that the request of the header made.
    TResponse post(const std::string& path, const std::string& body, std::uint64_t timeoutMs,
                   const Header& cause);
    TResponse get(const std::string& path, const std::string& body,
                  std::uint64_t timeoutMs) override;
    TResponse put(const std::string& path, const std::string& body,
                  std::uint64_t timeoutMs) override;
    TResponse del(const std::string& path, const std::string& body,
                  std::uint64_t timeoutMs) override;

    static std::string getUri(const std::string& path);
};

extern template class SyncCallback<JsonBody>;
extern template class SyncCallback<NullBody>;
extern template class SyncBase<JsonBody>;
extern template class SyncBase<NullBody>;
extern template class Sync<JsonBody>;
extern template class Sync<NullBody>;
extern template class SyncInternal<JsonBody>;
extern template class SyncInternal<NullBody>;

}  // namespace KDX
