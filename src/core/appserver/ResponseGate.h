#pragma once

#include "core/kdx/Response.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace KDX {

// Where a pool thread waits for a client's answer to a request forwarded to it. An answer is
// matched by the connection it came from and its RequestId, and only to a wait that was
// registered before the request went out; answers nobody expects are dropped.
class ResponseGate {
public:
    struct Gate;
    using Ticket = std::shared_ptr<Gate>;

    explicit ResponseGate(std::chrono::milliseconds timeout = std::chrono::seconds(4));
    // Wakes every waiter and returns once none is left.
    ~ResponseGate();

    ResponseGate(const ResponseGate&) = delete;
    ResponseGate& operator=(const ResponseGate&) = delete;

    // Registers the wait before the request is sent, so an answer that overtakes the waiter
    // is kept for it.
    Ticket expect(int requestId, int connection);
    // The client's answer, or a response holding only 408 (none in time) or 503 (gate or
    // connection closed). The ticket is spent afterwards.
    Response waitForResponse(const Ticket& ticket);
    // Withdraws a ticket whose request was never sent.
    void erase(const Ticket& ticket);

    // False when no wait in progress expects this answer; it is then dropped.
    bool setResponse(int connection, int requestId, Response response);
    // Fails the waits of one connection, now and later.
    void close(int connection);
    // Fails every wait, now and later.
    void close();

private:
    void wakeLocked(Gate& gate);

    const std::chrono::milliseconds mTimeout;
    bool mClosed = false;
    std::mutex mMutex;
    std::condition_variable mEmpty;
    std::list<Ticket> mWaiting;
    // Connection numbers are never reused, so this only grows.
    std::set<int> mClosedConnections;
};

}  // namespace KDX
