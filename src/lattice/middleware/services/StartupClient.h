#pragma once

#include <atomic>
#include <cstdint>

#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/engine/ResourceClient.h"

struct LtSemaphore;

namespace lattice {
class Dpc;
}

namespace lattice::services {

// Sends module commands to the local launcher (/Lattice/System/Launcher) and waits for them.
// The caller is released on success, on the first final failure and at once when the command
// cannot be sent; it is never left blocked.
class StartupClient final : public ResourceClient {
public:
    explicit StartupClient(std::uint8_t executionContextId);
    // Waits for a PUT still in flight before it goes.
    ~StartupClient() override;

    // 200, or the failure that ended the command (429 is retried until another answer).
    Result executeCommand(const char* name, std::uint8_t command);
    // Issues the PUT with the stored name and command (on the client's context).
    void doPut();

    void onPutResult(std::uint16_t requestId, ResourceId resourceId, Result result,
                     const Value& value) override;

private:
    class PutFunctor final : public IFunctor0<void> {
    public:
        explicit PutFunctor(StartupClient& owner) : mOwner(owner) {}
        void operator()() override { mOwner.doPut(); }

    private:
        StartupClient& mOwner;
    };
    class DoneFunctor final : public IFunctor0<bool> {
    public:
        explicit DoneFunctor(StartupClient& owner) : mOwner(owner) {}
        bool operator()() override { return !mOwner.mInFlight.load(); }

    private:
        StartupClient& mOwner;
    };

    void finish(Result result);

    const char* mName = "";
    std::uint8_t mCommand = 0;
    bool mRetrying = false;
    std::atomic<bool> mInFlight{false};
    Result mResult = 0;
    LtSemaphore* mSemaphore;
    PutFunctor mPut{*this};
};

// Sends the command to each module named in names (ended by a null entry), one after the
// other, each time waiting for success; stops at the first failure and answers it. The client
// lives on the given context and is made and freed there.
Result startupCommand(std::uint8_t executionContextId, const char* const* names,
                      std::uint8_t command);
// The same on the calling thread's context, or context 0 for a thread of no context.
Result startupCommand(const char* const* names, std::uint8_t command);

}  // namespace lattice::services
