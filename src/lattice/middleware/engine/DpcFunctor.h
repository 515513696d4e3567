#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lattice/middleware/base/Functor.h"

namespace lattice {

class Dpc;
class Lattice;

namespace DpcFunctor {

// Runs a function on the thread of an execution context and waits until it ran. Made on the
// caller's stack; on the context's own thread the function runs at once.
class SyncDpcFunctionCallWrapper final : public IFunctor0<void> {
public:
    template <typename Function>
    SyncDpcFunctionCallWrapper(std::uint8_t contextId, Function& function, bool critical)
        : mFunction(&function), mCall(&callAs<Function>) {
        run(contextId, critical);
    }
    SyncDpcFunctionCallWrapper(const SyncDpcFunctionCallWrapper&) = delete;
    SyncDpcFunctionCallWrapper& operator=(const SyncDpcFunctionCallWrapper&) = delete;

    // False when the context does not exist or has no DPC free.
    bool wasRun() const { return mRun; }

    void operator()() override;

private:
    template <typename Function>
    static void callAs(void* function) {
        (*static_cast<Function*>(function))();
    }
    void run(std::uint8_t contextId, bool critical);

    void* mFunction;
    void (*mCall)(void*);
    Dpc* mDpc = nullptr;
    // Signalled under the lock, so the caller cannot return (and end this object) while
    // the context's thread still touches it.
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
    bool mRun = false;
};

}  // namespace DpcFunctor
}  // namespace lattice
