#pragma once

#include <cstdint>
#include <type_traits>

#include "lattice/middleware/Functor.h"

struct LtSemaphore;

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
    LtSemaphore* mDone = nullptr;
    bool mRun = false;
};

}  // namespace DpcFunctor
}  // namespace lattice
