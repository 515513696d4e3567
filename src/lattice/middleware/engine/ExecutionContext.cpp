/*
 * Static entry points that find a context by id, by name or by the calling thread, and then answer
 * about it or pass the call to its event processor. Each comes in two forms, and the one without
 * an instance argument uses the process-wide Lattice. When no context is found the answer is false
 * or kNoContext, and signal does nothing.
 */
#include "lattice/middleware/engine/ExecutionContext.h"

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

std::uint8_t ExecutionContext::tryFindExecutionContextByName(const char* name) {
    return tryFindExecutionContextByName(Lattice::getInstance(), name);
}

std::uint8_t ExecutionContext::tryFindExecutionContextByName(Lattice& instance, const char* name) {
    LocalExecutionContext* context = instance.tryToFindExecutionContextByName(name);
    return context != nullptr ? context->getId() : IExecutionContext::kNoContext;
}

bool ExecutionContext::isCurrentThread(std::uint8_t id) {
    return isCurrentThread(Lattice::getInstance(), id);
}

bool ExecutionContext::isCurrentThread(Lattice& instance, std::uint8_t id) {
    // This lookup also reaches the communication context; the other calls here look only among the
    // local ones.
    IExecutionContext* context = instance.getExecutionContext(id);
    LtThread* thread = context != nullptr ? context->getEventProcessor().getThread() : nullptr;
    // The null test keeps a processor without a thread from matching a caller whose own handle is
    // null.
    return thread != nullptr && thread == LtThreadGetCurrent();
}

bool ExecutionContext::syncWait(IFunctor0<bool>& stop) {
    return syncWait(Lattice::getInstance(), stop);
}

bool ExecutionContext::syncWait(Lattice& instance, IFunctor0<bool>& stop) {
    const std::uint8_t id = instance.getCurrentContextId();
    // A thread outside the local contexts gets id 15, which this lookup never finds, so the caller
    // is told false instead of waiting.
    LocalExecutionContext* context = instance.tryToFindExecutionContextById(id);
    if (context == nullptr) {
        return false;
    }
    context->getEventProcessor().syncWait(stop);
    return true;
}

void ExecutionContext::signal(std::uint8_t id) { signal(Lattice::getInstance(), id); }

void ExecutionContext::signal(Lattice& instance, std::uint8_t id) {
    LocalExecutionContext* context = instance.tryToFindExecutionContextById(id);
    if (context != nullptr) {
        context->getEventProcessor().signal();
    }
}

bool ExecutionContext::runInExternalThread(std::uint8_t id, IFunctor0<void>* init) {
    return runInExternalThread(Lattice::getInstance(), id, init);
}

bool ExecutionContext::runInExternalThread(Lattice& instance, std::uint8_t id,
                                           IFunctor0<void>* init) {
    LocalExecutionContext* context = instance.tryToFindExecutionContextById(id);
    return context != nullptr && context->getEventProcessor().runInExternalThread(init);
}

}  // namespace lattice
