/*
 * Declares an execution context that owns its event processor and hands itself to it as the
 * handler of events. The constructor only wires the two together; init() and terminate() pass
 * through to the processor. Callers use the asyncGetResource and dispatch functions, which are
 * virtual so that a derived class can replace the fixed answers with real routing.
 */
#pragma once

#include <cstdint>

#include "lattice/middleware/Config.h"
#include "lattice/middleware/EventProcessor.h"
#include "lattice/middleware/ExecutionContext.h"
#include "lattice/middleware/Lattice.h"

namespace lattice {

// The execution context that talks to remote lattices (id 15, "LT_COMM"). Without links it
// has no route to offer: requests for remote resources are answered 404 (paths) or 502
// (route gone).
class LatticeCommunication : public IExecutionContext {
public:
    static constexpr std::uint8_t kContextId = 15;

    LatticeCommunication(Lattice& instance, const Config& config);
    ~LatticeCommunication() override;
    // Not copyable: the processor is constructed with references to this very object and its
    // metadata, which a copy would still share.
    LatticeCommunication(const LatticeCommunication&) = delete;
    LatticeCommunication& operator=(const LatticeCommunication&) = delete;

    const char* getName() const override { return "LT_COMM"; }
    std::uint8_t getId() const override { return kContextId; }
    EventProcessor& getEventProcessor() override { return mProcessor; }
    void handle(const LtEvent& event) override;
    // There is no timed work to do between events, so the processor is told to wait without a
    // limit until the next one arrives.
    std::int32_t eventStateProcess(bool) override {
        return ExecutionContext::kProcessEventsWaitForever;
    }

    bool init() { return mProcessor.init(); }
    void terminate() { mProcessor.terminate(); }
    std::uint32_t probeStatus() const { return 0; }

    virtual Result asyncGetResource(std::uint16_t requestId, const char* path, ClientId clientId,
                                    std::uint64_t timeoutMs);
    virtual Result dispatchResourceReleaseRequest(std::uint16_t requestId, ResourceId resourceId,
                                                  ClientId clientId, std::uint64_t timeoutMs);
    virtual Result dispatchProviderRequest(const Request& request, const ParameterList& parameters,
                                           std::uint64_t timeoutMs);
    virtual Result dispatchClientResult(const Request& request, Result result, const Value& value);
    virtual Result dispatchClientOnNotify(ClientId clientId, ResourceId resourceId,
                                          const Value& value, const ParameterList& parameters);

private:
    Lattice& mInstance;
    // Must stay declared before mProcessor: members are initialized in declaration order, and the
    // processor's constructor receives this one.
    metadata::ExecutionContext mMetadata;
    EventProcessor mProcessor;
};

}  // namespace lattice
