#pragma once

#include <cstdint>

#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/LtEvent.h"

struct LtThread;

namespace lattice {

class EventProcessor;
class Lattice;

// What an event processor serves: a local execution context or the communication context.
class IExecutionContext {
public:
    static constexpr std::uint8_t kNoContext = 15;

    virtual ~IExecutionContext() = default;
    virtual const char* getName() const = 0;
    virtual std::uint8_t getId() const = 0;
    virtual EventProcessor& getEventProcessor() = 0;
    virtual void handle(const LtEvent& event) = 0;
    // Signed wait: negative handles events and waits without limit; otherwise
    // events stay queued and the processor wakes after that many milliseconds.
    virtual std::int32_t eventStateProcess(bool eventPending) = 0;
};

// Reaching a context by id, from any thread.
class ExecutionContext {
public:
    // Answered by an application's event-state callback (see IExecutionContext).
    using EventProcessorOptions = std::int32_t;
    static constexpr EventProcessorOptions kProcessEventsWaitForever = -2;

    // The id of the context with that name, or 15.
    static std::uint8_t tryFindExecutionContextByName(const char* name);
    static std::uint8_t tryFindExecutionContextByName(Lattice& instance, const char* name);
    static bool isCurrentThread(std::uint8_t id);
    static bool isCurrentThread(Lattice& instance, std::uint8_t id);
    // Runs the calling context's loop until stop answers true; false when the calling thread
    // is no context's.
    static bool syncWait(IFunctor0<bool>& stop);
    static bool syncWait(Lattice& instance, IFunctor0<bool>& stop);
    static void signal(std::uint8_t id);
    static void signal(Lattice& instance, std::uint8_t id);
    static bool runInExternalThread(std::uint8_t id, IFunctor0<void>* init);
    static bool runInExternalThread(Lattice& instance, std::uint8_t id, IFunctor0<void>* init);
};

}  // namespace lattice
