/*
 * Sends launcher commands as PUT requests and holds the caller until the final answer. From
 * another thread, executeCommand posts doPut to the client's context and sleeps on a semaphore; on
 * the client's own context it calls doPut directly and keeps the event loop running. Both ways end
 * in finish, reached from doPut when sending fails or from onPutResult when an answer comes. Name,
 * command and result are single members, so a client handles one command at a time. startupCommand
 * wraps this into making a client, running a list of names and freeing the client.
 */
#include "lattice/middleware/services/StartupClient.h"

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "platform/ltport/LtPort.h"

namespace lattice::services {

namespace {

constexpr const char* kLauncherPath = "/Lattice/System/Launcher";
constexpr std::uint32_t kPollMs = 2;

}  // namespace

// The semaphore starts empty and holds at most one release, matching one command in flight.
StartupClient::StartupClient(std::uint8_t executionContextId)
    : ResourceClient("", executionContextId), mSemaphore(LtSemaphoreCreate(0, 1)) {}

StartupClient::~StartupClient() {
    // A result still to come would reach a client that is gone.
    while (mInFlight.load()) {
        LtThreadSleepMs(kPollMs);
    }
    LtSemaphoreDelete(mSemaphore);
}

// The result is stored before mInFlight falls, because a waiter on the client's own context reads
// mResult once it sees the flag down. The semaphore wakes a waiter on another thread.
void StartupClient::finish(Result result) {
    mResult = result;
    mInFlight.store(false);
    LtSemaphoreRelease(mSemaphore);
}

// The name is kept as a pointer and read again on retries, so it must stay valid until this
// returns.
Result StartupClient::executeCommand(const char* name, std::uint8_t command) {
    if (mSemaphore == nullptr) {
        return kInternalError;
    }
    mName = name != nullptr ? name : "";
    mCommand = command;
    mRetrying = false;
    mResult = 0;
    // Raised before the PUT goes out, since doPut can finish at once. Raised afterwards, it would
    // overwrite that and the wait would not end.
    mInFlight.store(true);
    Lattice& instance = Lattice::getInstance();
    if (instance.getCurrentContextId() == getExecutionContextId()) {
        // The result arrives on this very thread: keep its loop running meanwhile.
        doPut();
        DoneFunctor done(*this);
        if (mInFlight.load()) {
            ExecutionContext::syncWait(done);
        }
        // finish releases the semaphore in this branch too. The count is taken back here, or the
        // next command from another thread would return before its answer.
        LtSemaphoreTryWait(mSemaphore, 0);
        return mResult;
    }
    Dpc* dpc = Dpc::allocate(getExecutionContextId(), &mPut);
    if (dpc == nullptr) {
        // Nothing was sent, so no answer will lower the flag; left up, it would keep the
        // destructor waiting.
        mInFlight.store(false);
        if (gSystemEventEnabled[MAIN][ERR]) {
            LtSystemEvent(MAIN, ERR, "Module %s cmd %u failed. Result %u", mName,
                          static_cast<unsigned>(command), static_cast<unsigned>(kUnavailable));
        }
        return kUnavailable;
    }
    dpc->queue();
    LtSemaphoreWait(mSemaphore);
    dpc->deallocate();
    return mResult;
}

// On kOk or kAccepted the command stays open and onPutResult ends it. Another code means no answer
// will follow, so the command is finished here.
void StartupClient::doPut() {
    ResourceId launcher;
    Result result = getResource(kLauncherPath, launcher);
    if (result == kOk) {
        const AsyncRequestOptions& options =
            mRetrying ? AsyncRequestOptions::ForceAsync : AsyncRequestOptions::Empty;
        result = asyncRequest(launcher, REQUEST_PUT, options, mName, mCommand);
    }
    if (result != kOk && result != kAccepted) {
        if (gSystemEventEnabled[MAIN][ERR]) {
            LtSystemEvent(MAIN, ERR, "Module %s cmd %u failed. Result %u", mName,
                          static_cast<unsigned>(mCommand), static_cast<unsigned>(result));
        }
        finish(result);
    }
}

// During a retry mInFlight stays up and finish is not called, so the caller goes on waiting
// through any number of busy answers.
void StartupClient::onPutResult(std::uint16_t, ResourceId, Result result, const Value&) {
    if (result == kTooManyRequests) {
        // The middleware is busy: try again shortly, never waiting for a queue slot.
        LtThreadYield();
        LtThreadSleepMs(1);
        mRetrying = true;
        doPut();
        return;
    }
    if (result != kOk && gSystemEventEnabled[MAIN][ERR]) {
        LtSystemEvent(MAIN, ERR, "Module %s cmd %u failed. Result %u", mName,
                      static_cast<unsigned>(mCommand), static_cast<unsigned>(result));
    }
    finish(result);
}

// A null or empty list gives kOk, with the client made and freed for nothing.
Result startupCommand(std::uint8_t executionContextId, const char* const* names,
                      std::uint8_t command) {
    Lattice& instance = Lattice::getInstance();
    const bool onContext = instance.getCurrentContextId() == executionContextId;
    StartupClient* client = nullptr;
    auto make = [&] { client = new StartupClient(executionContextId); };
    auto release = [&] { delete client; };
    if (onContext) {
        make();
    } else {
        DpcFunctor::SyncDpcFunctionCallWrapper call(executionContextId, make, false);
        // If the call did not run, client is still null, so this returns before the loop uses it.
        if (!call.wasRun()) {
            return kUnavailable;
        }
    }
    Result result = kOk;
    for (const char* const* name = names; name != nullptr && *name != nullptr; ++name) {
        result = client->executeCommand(*name, command);
        if (result != kOk) {
            break;
        }
    }
    // Freed on its own context, where its results are delivered.
    if (onContext) {
        release();
    } else {
        DpcFunctor::SyncDpcFunctionCallWrapper call(executionContextId, release, false);
        if (!call.wasRun()) {
            // No DPC to be had: the client stays rather than be freed on the wrong thread.
            if (gSystemEventEnabled[MAIN][ERR]) {
                LtSystemEvent(MAIN, ERR, "Startup client left on context %u",
                              static_cast<unsigned>(executionContextId));
            }
        }
    }
    return result;
}

Result startupCommand(const char* const* names, std::uint8_t command) {
    std::uint8_t context = Lattice::getInstance().getCurrentContextId();
    if (context == IExecutionContext::kNoContext) {
        context = 0;
    }
    return startupCommand(context, names, command);
}

}  // namespace lattice::services
