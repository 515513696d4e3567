#pragma once

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace KDX {

// Subscribes to one URI on the private pool and collects the events delivered to it.
template <class Body, class T>
class EventCollector : private Sync<Body> {
public:
    // Events kept uncollected at most: a client's PUTs on the URI could otherwise grow the
    // queue without end. Collectors wait for a few status events, never this many.
    static constexpr std::size_t kMaxQueuedEvents = 1000;

    struct Result {
        Header mHeader;
        ltjson::Json mBody;
        CallType mType;
    };

    // Throws std::runtime_error when the subscription is not made as expected. Calls other
    // than events are answered with the status.
    EventCollector(const Server* server, const std::string& uri, Status status,
                   std::uint64_t timeoutMs)
        : EventCollector(std::make_shared<Queue>(), server, uri, status, timeoutMs) {}

    ~EventCollector() override { stop(); }

    // The function's value for the oldest event, or T's default when none came in time or the
    // collector was interrupted.
    T collect(const std::function<T(const Result&)>& function, std::uint64_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mQueue->mMutex);
        mQueue->mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
            return !mQueue->mEvents.empty() || mQueue->mInterrupted;
        });
        if (mQueue->mInterrupted || mQueue->mEvents.empty() || !function) return T{};
        Result result = std::move(mQueue->mEvents.front());
        mQueue->mEvents.pop_front();
        // The function may take its time or ask the server; the queue stays open meanwhile.
        lock.unlock();
        return function(result);
    }

    // Drops the events received so far: what a subscription was told before a command.
    void discard() {
        std::lock_guard<std::mutex> lock(mQueue->mMutex);
        mQueue->mEvents.clear();
    }

    // The waiter gives up (its service stops): the current and every later collect returns
    // T's default at once. Any thread may call it.
    void interrupt() {
        {
            std::lock_guard<std::mutex> lock(mQueue->mMutex);
            mQueue->mInterrupted = true;
        }
        mQueue->mCondition.notify_all();
    }

    bool interrupted() const {
        std::lock_guard<std::mutex> lock(mQueue->mMutex);
        return mQueue->mInterrupted;
    }

    void stop() {
        if (mLocation.empty()) return;
        this->del(privateProtocolPrefix() + mLocation, {}, kStopTimeoutMs);
        mLocation.clear();
    }

private:
    static constexpr std::uint64_t kStopTimeoutMs = 5000;

    // Shared with the callback, so that an event still being delivered while the collector
    // goes never reaches freed memory.
    struct Queue {
        std::mutex mMutex;
        std::condition_variable mCondition;
        std::deque<Result> mEvents;
        bool mInterrupted = false;
    };

    EventCollector(std::shared_ptr<Queue> queue, const Server* server, const std::string& uri,
                   Status status, std::uint64_t timeoutMs)
        : Sync<Body>(
              {1, std::chrono::milliseconds(0), {}},
              [queue, status](std::uint32_t, CallType type, const Header& header,
                              const void* body) {
                  return receive(*queue, type, header, body, status);
              },
              server),
          mQueue(std::move(queue)) {
        ltjson::Json::map request;
        request["Uri"] = uri;
        const auto answer = this->post(privateApiRoot() + "/EventListener",
                                       ltjson::Json(std::move(request)).dump(), timeoutMs);
        if (answer.status() != OK) throw std::runtime_error("failed to subscribe to EventListener");
        mLocation = answer.mHeader.mLocation;
        if (mLocation.empty()) throw std::runtime_error("empty EventListener location");
        if (mLocation !=
            Vellum::getApiRoot() + "/EventListener/" + std::to_string(answer.mHeader.mTaskId)) {
            // The destructor does not run for an object never made: the subscription would
            // outlive it.
            stop();
            throw std::runtime_error("EventListener location out of spec");
        }
    }

    static Response receive(Queue& queue, CallType type, const Header& header, const void* body,
                            Status status) {
        if (type != PUT) return Response(status, {}, {}, {});
        Conversion<JsonBody> conversion(header, body);
        {
            std::lock_guard<std::mutex> guard(queue.mMutex);
            if (queue.mEvents.size() >= kMaxQueuedEvents) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "EventCollector: %zu events uncollected, refusing one on %s",
                             queue.mEvents.size(), header.mUri.c_str());
                return Response(SERVICE_UNAVAILABLE, {}, {}, {});
            }
            queue.mEvents.push_back({header, std::move(conversion.mBody), PUT});
        }
        queue.mCondition.notify_one();
        return Response();
    }

    std::shared_ptr<Queue> mQueue;
    std::string mLocation;
};

}  // namespace KDX
