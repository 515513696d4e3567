/*
 * Turns the server's asynchronous verbs into blocking calls. Sync sends a request with a callback
 * and gets a task id; the response comes in through that callback, possibly on another thread, and
 * is stored by task id in SyncCallback, where the sender waits for it. SyncBase adds the retries
 * around this, and SyncInternal puts the private protocol prefix before the path. Calls that are
 * not responses go to the user function instead, so one object can both send requests and serve
 * them.
 */
#include "core/kdx/Sync.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/kdx/Exception.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Server.h"

#include <boost/property_tree/ptree.hpp>

#include <limits>
#include <thread>

namespace KDX {
namespace {

// A setting that cannot be read counts as off, so timeouts stay in force. Each collector reads it
// once, when it is made.
bool debugTimeoutsSetting() {
    try {
        return Vellum::Settings::getSettings().get<bool>("debugTimeouts", false);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

template <class Body>
SyncCallback<Body>::SyncCallback(Function user)
    : mUser(std::move(user)), mDebugTimeouts(debugTimeoutsSetting()) {}

template <class Body>
Response SyncCallback<Body>::operator()(std::uint32_t taskId, CallType type, const Header& header,
                                        const void* body) {
    if (type == RESPONSE) {
        {
            std::lock_guard<std::mutex> guard(mLock);
            convert(taskId, header, body);
        }
        // Notified after the lock is released, so a woken waiter can take it at once. All are
        // woken because several tasks may be waited for on one condition.
        mCondition.notify_all();
        return Response(OK, {}, {}, {});
    }
    // Runs without the lock: the user function may take its time, or send and wait through the
    // same object, while responses still get in.
    Response answer = mUser ? mUser(taskId, type, header, body) : Response(OK, {}, {}, {});
    mCondition.notify_all();
    return answer;
}

// The caller holds mLock. The header is copied, as it is only lent for the call.
template <class Body>
void SyncCallback<Body>::convert(std::uint32_t taskId, const Header& header, const void* body) {
    Conversion<Body> conversion(header, body);
    store(taskId, Header(header), std::move(conversion.mBody), std::move(conversion.mResponse));
}

// The caller holds mLock. A second response to the same task replaces one not yet fetched.
template <class Body>
void SyncCallback<Body>::store(std::uint32_t taskId, Header&& header, BodyType&& body,
                               Response&& error) {
    // Nobody will ever ask for it: keeping it would hold it until the collector dies.
    if (mAbandoned.erase(taskId) != 0) return;
    if (error.empty()) {
        mResponses[taskId] = std::make_unique<TResponse>(std::move(header), std::move(body));
    } else {
        // A body that cannot be converted still has to wake its waiter: it gets a 500 with the URI
        // and an empty body. The conversion's own error is not passed on.
        mResponses[taskId] = std::make_unique<TResponse>(
            Header(INTERNAL_SERVER_ERROR, header.mUri, 0, {}, 0), BodyType{});
    }
}

template <class Body>
typename SyncCallback<Body>::TResponse SyncCallback<Body>::waitFor(std::uint32_t taskId, bool wait,
                                                                   std::uint64_t timeoutMs) {
    // Task id 0 names no task, so there is nothing to wait for.
    if (taskId == 0) return TResponse(INTERNAL_SERVER_ERROR);
    std::unique_lock<std::mutex> lock(mLock);
    // The response may have come before the sender got its task id back, so the map is searched
    // before any waiting.
    auto found = mResponses.find(taskId);
    if (wait && found == mResponses.end()) {
        // 0 means no limit, not an immediate return; for that the caller passes wait as false.
        if (timeoutMs == 0 || mDebugTimeouts) timeoutMs = kUnboundedTimeout;
        // One deadline for the whole wait: wake-ups meant for other tasks do not extend it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        mCondition.wait_until(lock, deadline, [&] { return mResponses.count(taskId) != 0; });
        // The lock was free during the wait and the map may have changed, so the earlier iterator
        // is not used again.
        found = mResponses.find(taskId);
        if (found == mResponses.end()) {
            // Marks the task so that store throws a late response away and clears the mark. A look
            // without waiting leaves no mark and may be repeated.
            mAbandoned.insert(taskId);
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "KDX sync_wait_error. Client side request timeout.");
        }
    }
    if (found == mResponses.end()) return TResponse(INTERNAL_SERVER_ERROR);
    // Taken out under the lock, so a response is handed over once; asking again for the same task
    // finds nothing. The text for the log is built after unlocking, to keep arriving responses
    // from waiting on it.
    std::unique_ptr<TResponse> result = std::move(found->second);
    mResponses.erase(found);
    lock.unlock();
    const auto status = static_cast<std::uint64_t>(result->status());
    const std::string text = result->mHeader.serialize(true);
    ____debugOut(status >= 200 && status <= 299 ? LOG_LEVEL_TRACE : LOG_LEVEL_DEBUG, __FILE__,
                 __LINE__, "KDX::SyncBase poll response: %s", text.c_str());
    return std::move(*result);
}

// Counts responses that came in and were not fetched, not requests still on their way.
template <class Body>
std::size_t SyncCallback<Body>::pending() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mResponses.size();
}

template <class Body>
SyncBase<Body>::SyncBase(Retry retry, Function user)
    : mRetry(std::move(retry)), mCollector(std::make_shared<SyncCallback<Body>>(std::move(user))) {
    // The callback may outlive this object in the server's hands. With a weak reference it does
    // not keep the collector alive; it holds it just for the length of a call and answers 500
    // afterwards.
    std::weak_ptr<SyncCallback<Body>> collector = mCollector;
    mCallback = [collector](std::uint32_t taskId, CallType type, const Header& header,
                            const void* body) {
        if (const auto alive = collector.lock()) return (*alive)(taskId, type, header, body);
        return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    };
}

template <class Body>
SyncBase<Body>::~SyncBase() = default;

template <class Body>
Callback SyncBase<Body>::callback() const {
    Callback callback(mCallback);
    // Weak as well, so that handing out callbacks does not prolong the collector's life.
    callback.setLifetime(std::weak_ptr<const void>(mCollector));
    return callback;
}

// Each attempt sends anew, with its own task id and the full timeout. With 3 attempts, a timeout
// of 2000 ms and a pause of 500 ms, a request that keeps timing out returns after about 3 * 2000 +
// 3 * 500 = 7500 ms, as the pause also follows the last attempt.
template <class Body>
typename SyncBase<Body>::TResponse SyncBase<Body>::waitFor(
    const std::function<std::uint32_t()>& send, bool wait, std::uint64_t timeoutMs) {
    // No user builds 0 attempts; it means one request rather than four billion.
    std::uint32_t counter = std::max<std::uint32_t>(mRetry.mAttempts, 1);
    for (;;) {
        TResponse result = mCollector->waitFor(send(), wait, timeoutMs);
        // An invalid header is not retried; the caller gets an exception instead of a response.
        if (!result.mHeader.valid()) throw Exception("SyncBase bad Header.");
        // An empty set accepts any status, the 500 of a timeout included, so the first result ends
        // the loop whatever the number of attempts.
        if (mRetry.mAccepted.empty() || mRetry.mAccepted.count(result.status()) != 0) {
            return result;
        }
        if (mRetry.mWait.count() > 0) {
            // sleep_for may count in nanoseconds, where a huge number of milliseconds would
            // overflow; the pause is capped at what nanoseconds can hold.
            const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::nanoseconds::max());
            std::this_thread::sleep_for(std::min(mRetry.mWait, longest));
        }
        // When the attempts are used up the caller gets a plain 500, not the last status received.
        if (--counter == 0) return TResponse(INTERNAL_SERVER_ERROR);
    }
}

template <class Body>
Sync<Body>::Sync(Retry retry, Function user, const Server* server)
    : SyncBase<Body>(std::move(retry), std::move(user)), mServer(server) {}

template <class Body>
Sync<Body>::~Sync() = default;

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::request(CallType type, const std::string& uri,
                                                   const std::string& body, std::uint64_t timeoutMs,
                                                   const Header* cause) {
    // Read once, so that the check and all retries use the same server.
    const Server* server = mServer;
    if (!server) return TResponse(INTERNAL_SERVER_ERROR);
    Callback callback = this->callback();
    // Only a cause that came from a client passes its requester on. It is set before sending, as
    // the server gets the callback together with the request.
    if (cause && cause->mFromClient) callback.setOnBehalfOf(cause->mRequester);
    return this->waitFor(
        [&]() -> std::uint32_t {
            switch (type) {
                case POST:
                    return server->post(uri, body, callback);
                case GET:
                    return server->get(uri, body, callback);
                case PUT:
                    return server->put(uri, body, callback);
                // Everything but POST, GET and PUT goes out as a delete, so callers must pass no
                // other type than the four verbs.
                default:
                    return server->del(uri, body, callback);
            }
        },
        true, timeoutMs);
}

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::post(const std::string& uri, const std::string& body,
                                                std::uint64_t timeoutMs) {
    return request(POST, uri, body, timeoutMs);
}

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::get(const std::string& uri, const std::string& body,
                                               std::uint64_t timeoutMs) {
    return request(GET, uri, body, timeoutMs);
}

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::put(const std::string& uri, const std::string& body,
                                               std::uint64_t timeoutMs) {
    return request(PUT, uri, body, timeoutMs);
}

template <class Body>
typename Sync<Body>::TResponse Sync<Body>::del(const std::string& uri, const std::string& body,
                                               std::uint64_t timeoutMs) {
    return request(DEL, uri, body, timeoutMs);
}

// Expects the bare path; the prefix is added here and must not be in it already.
template <class Body>
std::string SyncInternal<Body>::getUri(const std::string& path) {
    return privateProtocolPrefix() + path;
}

template <class Body>
typename SyncInternal<Body>::TResponse SyncInternal<Body>::post(const std::string& path,
                                                                const std::string& body,
                                                                std::uint64_t timeoutMs) {
    return this->request(POST, getUri(path), body, timeoutMs);
}

// Sends on behalf of the client behind the cause; node registration uses it.
template <class Body>
typename SyncInternal<Body>::TResponse SyncInternal<Body>::post(const std::string& path,
                                                                const std::string& body,
                                                                std::uint64_t timeoutMs,
                                                                const Header& cause) {
    return this->request(POST, getUri(path), body, timeoutMs, &cause);
}

template <class Body>
typename SyncInternal<Body>::TResponse SyncInternal<Body>::get(const std::string& path,
                                                               const std::string& body,
                                                               std::uint64_t timeoutMs) {
    return this->request(GET, getUri(path), body, timeoutMs);
}

template <class Body>
typename SyncInternal<Body>::TResponse SyncInternal<Body>::put(const std::string& path,
                                                               const std::string& body,
                                                               std::uint64_t timeoutMs) {
    return this->request(PUT, getUri(path), body, timeoutMs);
}

template <class Body>
typename SyncInternal<Body>::TResponse SyncInternal<Body>::del(const std::string& path,
                                                               const std::string& body,
                                                               std::uint64_t timeoutMs) {
    return this->request(DEL, getUri(path), body, timeoutMs);
}

// Only these two body kinds can be linked; another one needs its line for all four templates.
template class SyncCallback<JsonBody>;
template class SyncCallback<NullBody>;
template class SyncBase<JsonBody>;
template class SyncBase<NullBody>;
template class Sync<JsonBody>;
template class Sync<NullBody>;
template class SyncInternal<JsonBody>;
template class SyncInternal<NullBody>;

}  // namespace KDX
