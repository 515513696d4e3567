/*
 * Owns a middleware client bound to one execution context and turns its calls into answers that
 * the inherited wait can pick up. Construction and release of the client are sent to that context
 * as deferred calls, while requests are issued from the thread that runs the wait's lambda. The
 * client pointer may stay null, and every request checks it and then answers with an error status.
 */
#include "lattice/glue/SyncClientInternal.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/engine/DpcFunctor.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <thread>

namespace KDX {
namespace LT {
namespace {

// The answer is in the collector before the wait starts; this only bounds a lost one.
constexpr std::uint64_t kAnswerWaitMs = 5000;
// How long a destructor tries to reach a context whose deferred calls are all taken.
constexpr int kReleaseAttempts = 200;
constexpr std::chrono::milliseconds kReleasePause{10};

// Gives the fallback when the key is missing, when its text does not convert to T, or when reading
// the settings throws a standard exception.
template <class T>
T setting(const char* key, T fallback) {
    try {
        return Vellum::Settings::getSettings().get<T>(key, fallback);
    } catch (const std::exception&) {
        return fallback;
    }
}

}  // namespace

SyncClientInternal::SyncClientInternal(const std::string& serial, Retry retry,
                                       std::uint8_t executionContext)
    : SyncVerbs<JsonBody>(std::move(retry), nullptr), mExecutionContext(executionContext) {
    const std::string localSerial = setting<std::string>("latticeSerial", "ECSD00000000");
    const auto timeoutMs = static_cast<unsigned long>(setting<long>("latticeTimeoutMS", 3000));
    // A client lives and dies on its own context; without the middleware there is none.
    auto make = [&] {
        // The lambda refers to locals of the constructor, so it must have finished by the time the
        // constructor returns.
        mClient = std::make_unique<ltclient::ResourceClient>(
            serial, mCacheDirectory, mVersion, localSerial, timeoutMs, mExecutionContext, nullptr,
            nullptr, "KDX", false);
    };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(mExecutionContext, make, false);
}

// Release has to happen on the client's own context, so the destructor retries until the deferred
// call reports that it ran. With 200 attempts and 10 ms between them it can block for about two
// seconds before it frees the client on the calling thread.
SyncClientInternal::~SyncClientInternal() {
    if (!mClient) return;
    auto release = [&] { mClient.reset(); };
    for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
        lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(mExecutionContext, release, false);
        // Once the call has run, the client is already freed, so neither a further attempt nor the
        // final reset is needed.
        if (call.wasRun()) return;
        std::this_thread::sleep_for(kReleasePause);
    }
    // The context is gone with the middleware, and freeing it here is then allowed.
    mClient.reset();
}

SyncClientInternal::TResponse SyncClientInternal::op(ltclient::Operation operation,
                                                     const std::string& path,
                                                     const std::string& body,
                                                     unsigned long timeoutMs) {
    const std::string line =
        "KDX::LT::SyncClientInternal request uri: " + path + ", contract: " + body;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s", line.c_str());
    return waitFor(
        [&]() -> std::uint32_t {
            // Even without a client the error goes through the collector, since the wait needs a
            // task id with an answer behind it. The accepted statuses and retries therefore apply
            // to this case as to a real answer.
            if (!mClient) {
                static const std::string kNone;
                return mAnswers.deliver(*mCollector, INTERNAL_SERVER_ERROR, path, &kNone);
            }
            const Response answer = mClient->syncRequest(operation, path, body, timeoutMs, true);
            return mAnswers.deliver(*mCollector, answer.status(), path, &answer.message());
        },
        true, kAnswerWaitMs);
}

SyncClientInternal::TResponse SyncClientInternal::streamOp(
    ltclient::Operation operation, const std::string& path, const std::string& body,
    unsigned long timeoutMs, std::vector<std::uint8_t>& data, StreamFunction callback,
    bool keepPartial) {
    return waitFor(
        [&]() -> std::uint32_t {
            // The status is the only thing delivered; received or sent bytes stay in the caller's
            // vector, which must outlive all attempts because the lambda holds it by reference.
            const Status status =
                mClient ? mClient->streamResourceRequest(operation, path, body, data, timeoutMs,
                                                         callback, keepPartial)
                        : INTERNAL_SERVER_ERROR;
            return mAnswers.deliver(*mCollector, status, path, nullptr);
        },
        true, kAnswerWaitMs);
}

}  // namespace LT
}  // namespace KDX
