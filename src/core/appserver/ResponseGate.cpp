#include "core/appserver/ResponseGate.h"

#include <algorithm>
#include <optional>

namespace KDX {

struct ResponseGate::Gate {
    Gate(int requestId, int connection) : mRequestId(requestId), mConnection(connection) {}

    const int mRequestId;
    const int mConnection;
    std::condition_variable mCondition;
    bool mDone = false;
    std::optional<Response> mAnswer;
};

ResponseGate::ResponseGate(std::chrono::milliseconds timeout) : mTimeout(timeout) {}

ResponseGate::~ResponseGate() {
    std::unique_lock<std::mutex> lock(mMutex);
    mClosed = true;
    for (auto& gate : mWaiting) wakeLocked(*gate);
    mEmpty.wait(lock, [this] { return mWaiting.empty(); });
}

ResponseGate::Ticket ResponseGate::expect(int requestId, int connection) {
    auto ticket = std::make_shared<Gate>(requestId, connection);
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed || mClosedConnections.count(connection) != 0) {
        ticket->mDone = true;
    } else {
        mWaiting.push_back(ticket);
    }
    return ticket;
}

Response ResponseGate::waitForResponse(const Ticket& ticket) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + mTimeout;
    ticket->mCondition.wait_until(lock, deadline, [&] { return ticket->mDone; });
    Response result;
    if (ticket->mAnswer) {
        result = std::move(*ticket->mAnswer);
    } else {
        result.setStatus(ticket->mDone ? SERVICE_UNAVAILABLE : REQUEST_TIMEOUT);
    }
    // Spent: a late answer finds no wait and is dropped.
    ticket->mDone = true;
    mWaiting.remove(ticket);
    if (mWaiting.empty()) mEmpty.notify_all();
    return result;
}

void ResponseGate::erase(const Ticket& ticket) {
    if (!ticket) return;
    std::lock_guard<std::mutex> lock(mMutex);
    ticket->mDone = true;
    mWaiting.remove(ticket);
    if (mWaiting.empty()) mEmpty.notify_all();
}

bool ResponseGate::setResponse(int connection, int requestId, Response response) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = std::find_if(mWaiting.begin(), mWaiting.end(), [&](const Ticket& gate) {
        return !gate->mDone && gate->mConnection == connection && gate->mRequestId == requestId;
    });
    if (found == mWaiting.end()) return false;
    (*found)->mAnswer = std::move(response);
    wakeLocked(**found);
    return true;
}

void ResponseGate::close(int connection) {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosedConnections.insert(connection);
    for (auto& gate : mWaiting) {
        if (gate->mConnection == connection) wakeLocked(*gate);
    }
}

void ResponseGate::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    for (auto& gate : mWaiting) wakeLocked(*gate);
}

void ResponseGate::wakeLocked(Gate& gate) {
    gate.mDone = true;
    gate.mCondition.notify_all();
}

}  // namespace KDX
