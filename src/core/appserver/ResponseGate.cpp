/*
 * Keeps a list of waits, each of which leaves it by an answer, a close, a time-out or a
 * withdrawal. Whoever takes a wait off the list does so under the mutex and thereby alone gets to
 * complete it, which is what keeps `done` from running twice. The callbacks run after the mutex is
 * released, so they may call the gate again without deadlock.
 */
#include "core/appserver/ResponseGate.h"

#include <algorithm>
#include <utility>

namespace KDX {

struct ResponseGate::Gate {
    Gate(std::uint64_t requestId, int connection, Done done, Clock::time_point deadline)
        : mRequestId(requestId),
          mConnection(connection),
          mDone(std::move(done)),
          mDeadline(deadline) {}

    const std::uint64_t mRequestId;
    const int mConnection;
    Done mDone;
    const Clock::time_point mDeadline;
};

ResponseGate::ResponseGate(std::chrono::milliseconds timeout) : mTimeout(timeout) {}

ResponseGate::~ResponseGate() { close(); }

void ResponseGate::open(int connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mClosed) mOpenConnections.insert(connection);
}

// When the connection is not open, `done` has already run by the time this returns.
ResponseGate::Ticket ResponseGate::expect(std::uint64_t requestId, int connection, Done done) {
    Ticket ticket;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The deadline is taken under the lock, so the list stays in deadline order.
        ticket =
            std::make_shared<Gate>(requestId, connection, std::move(done), Clock::now() + mTimeout);
        // Checked under the same lock as the insertion: a concurrent close either finds the wait
        // in the list or has already removed the connection here, so no wait is left behind.
        if (mOpenConnections.count(connection) != 0) {
            mWaiting.push_back(ticket);
            return ticket;
        }
    }
    finish({ticket}, SERVICE_UNAVAILABLE);
    return ticket;
}

void ResponseGate::erase(const Ticket& ticket) {
    if (!ticket) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Does nothing if the wait was already completed.
    mWaiting.remove(ticket);
}

bool ResponseGate::setResponse(int connection, std::uint64_t requestId, Response response) {
    Ticket found;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = std::find_if(mWaiting.begin(), mWaiting.end(), [&](const Ticket& gate) {
            return gate->mConnection == connection && gate->mRequestId == requestId;
        });
        if (it == mWaiting.end()) return false;
        found = *it;
        mWaiting.erase(it);
    }
    found->mDone(std::move(response));
    return true;
}

void ResponseGate::close(int connection) {
    std::list<Ticket> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenConnections.erase(connection);
        for (auto it = mWaiting.begin(); it != mWaiting.end();) {
            // Taken before the splice, which moves the node into `ended`, where stepping on from
            // `it` would leave mWaiting.
            const auto next = std::next(it);
            if ((*it)->mConnection == connection) ended.splice(ended.end(), mWaiting, it);
            it = next;
        }
    }
    finish(std::move(ended), SERVICE_UNAVAILABLE);
}

void ResponseGate::close() {
    std::list<Ticket> ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mOpenConnections.clear();
        ended.swap(mWaiting);
    }
    finish(std::move(ended), SERVICE_UNAVAILABLE);
}

std::optional<ResponseGate::Clock::time_point> ResponseGate::expire(Clock::time_point now) {
    std::list<Ticket> ended;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Deadline order lets the scan stop at the first later one. With a time-out of 4 s, waits
        // registered at 0, 1 and 3 s end at 4, 5 and 7: at 5 the first two expire and 7 is
        // returned.
        auto end = mWaiting.begin();
        while (end != mWaiting.end() && (*end)->mDeadline <= now) ++end;
        ended.splice(ended.end(), mWaiting, mWaiting.begin(), end);
        if (!mWaiting.empty()) next = mWaiting.front()->mDeadline;
    }
    finish(std::move(ended), REQUEST_TIMEOUT);
    return next;
}

std::size_t ResponseGate::openConnections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenConnections.size();
}

// Must be called without the mutex held, on waits already taken off mWaiting.
void ResponseGate::finish(std::list<Ticket> ended, Status status) {
    for (const auto& gate : ended) gate->mDone(Response(status, {}, {}, {}));
}

}  // namespace KDX
