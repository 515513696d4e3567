/*
 * Brings an answer and its continuation together in whichever order they arrive: the first to come
 * is stored, the second triggers the call.
 */
#include "core/kdx/DeferredResponse.h"

#include <utility>

namespace KDX {

void DeferredResponse::complete(Response response) {
    Continuation continuation;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCompleted) return;
        mCompleted = true;
        if (!mContinuation) {
            mAnswer = std::move(response);
            return;
        }
        continuation = std::move(mContinuation);
    }
    // Runs after the lock is released, so the continuation may use this object again without
    // deadlock.
    continuation(std::move(response));
}

void DeferredResponse::then(Continuation continuation) {
    Response answer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mAnswer) {
            mContinuation = std::move(continuation);
            return;
        }
        // Moved out and reset, so the stored answer is delivered once.
        answer = std::move(*mAnswer);
        mAnswer.reset();
    }
    continuation(std::move(answer));
}

}  // namespace KDX
