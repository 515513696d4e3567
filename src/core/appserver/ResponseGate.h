#pragma once

#include "core/kdx/Response.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace KDX {

// Where the answers to requests forwarded to clients are awaited, without a thread per wait.
// An answer is matched by the connection it came from and its RequestId, and only to a wait
// that was registered before the request went out; answers nobody expects are dropped.
class ResponseGate {
public:
    using Clock = std::chrono::steady_clock;
    using Done = std::function<void(Response)>;
    struct Gate;
    using Ticket = std::shared_ptr<Gate>;

    explicit ResponseGate(std::chrono::milliseconds timeout = std::chrono::seconds(4));
    // Ends every open wait with 503.
    ~ResponseGate();

    ResponseGate(const ResponseGate&) = delete;
    ResponseGate& operator=(const ResponseGate&) = delete;

    // Takes waits for this connection from now until it closes.
    void open(int connection);
    // Registers a wait before the request is sent, so an answer that overtakes it is kept.
    // `done` gets the result exactly once, never under the gate's lock: the client's answer,
    // a response holding only 503 when the gate or the connection closes (at once when it is
    // not open), or only 408 from `expire` once the time-out has passed.
    Ticket expect(std::uint64_t requestId, int connection, Done done);
    // Withdraws a wait whose request was never sent; its `done` is not called.
    void erase(const Ticket& ticket);

    // False when no open wait expects this answer; it is then dropped.
    bool setResponse(int connection, std::uint64_t requestId, Response response);
    // Fails the waits of one connection, now and later; the gate keeps nothing of it.
    void close(int connection);
    // Fails every wait, now and later.
    void close();

    // Ends with 408 the waits whose time-out has passed at `now`; answers when the next of
    // the others times out, if any is left.
    std::optional<Clock::time_point> expire(Clock::time_point now);

    // The connections open and not yet closed.
    std::size_t openConnections() const;

private:
    void finish(std::list<Ticket> ended, Status status);

    const std::chrono::milliseconds mTimeout;
    bool mClosed = false;
    mutable std::mutex mMutex;
    // In the order of their deadlines, which is the order they were registered in.
    std::list<Ticket> mWaiting;
    // Only the open ones, so a long-running service keeps nothing per past connection; a
    // number is not reused, so one that closed never counts as open again.
    std::unordered_set<int> mOpenConnections;
};

}  // namespace KDX
