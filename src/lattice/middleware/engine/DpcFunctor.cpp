/*
 * Lends a caller's function to a context's thread and blocks until it has run. run() takes a DPC
 * with this object as its functor, and the context's loop calls operator(), which wakes the caller
 * through mDone.
 */
#include "lattice/middleware/engine/DpcFunctor.h"

#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "platform/ltport/LtPort.h"

namespace lattice::DpcFunctor {

namespace {
// A context's DPCs may all be busy for a moment; the caller waits this long for one.
constexpr std::uint32_t kDpcWaitMs = 1000;
}  // namespace

void SyncDpcFunctionCallWrapper::run(std::uint8_t contextId, bool critical) {
    if (ExecutionContext::isCurrentThread(contextId)) {
        mCall(mFunction);
        mRun = true;
        return;
    }
    for (std::uint32_t waited = 0; mDpc == nullptr && waited < kDpcWaitMs; ++waited) {
        mDpc = Dpc::allocate(contextId, this, !critical);
        if (mDpc == nullptr) {
            if (Lattice::getInstance().getExecutionContext(contextId) == nullptr) {
                return;
            }
            LtThreadSleepMs(1);
        }
    }
    if (mDpc == nullptr) {
        return;
    }
    mDpc->queue(!critical);
    std::unique_lock<std::mutex> lock(mMutex);
    mDone.wait(lock, [this] { return mFinished; });
    mRun = true;
}

void SyncDpcFunctionCallWrapper::operator()() {
    mCall(mFunction);
    // The DPC goes back before mFinished is set, because the woken caller may end this object and
    // mDpc with it.
    mDpc->deallocate();
    std::lock_guard<std::mutex> lock(mMutex);
    mFinished = true;
    mDone.notify_one();
}

}  // namespace lattice::DpcFunctor
