#pragma once

#include "core/kdx/Response.h"

#include <functional>
#include <mutex>
#include <optional>

namespace KDX {

// An owner's answer that comes later, from any thread: the owner returns
// `Response::later(deferred)` at once and completes the deferred response when the answer is
// known. The request's task meanwhile holds no worker.
class DeferredResponse {
public:
    using Continuation = std::function<void(Response)>;

    // Only the first answer counts.
    void complete(Response response);
    // Called once with the answer: at once, on this thread, when it is already known; else
    // on the thread that completes.
    void then(Continuation continuation);

private:
    std::mutex mMutex;
    bool mCompleted = false;
    std::optional<Response> mAnswer;
    Continuation mContinuation;
};

}  // namespace KDX
