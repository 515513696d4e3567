#include <atomic>

#include "lattice/middleware/EventProcessor.h"
#include "lattice/middleware/Lattice.h"
#include "lattice/middleware/Pool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {
std::atomic<bool> sIsCrashDumpCreated{false};
}  // namespace

// The dump itself (contexts, queued events, pools) is written here; the mark keeps it to one
// per run of the middleware.
void Lattice::crashDump() {
    if (!LtIsLoggingAllowed() || sIsCrashDumpCreated.exchange(true)) {
        return;
    }
    EventProcessor::emitStatesAsSystemEvents();
    Pool::crashDump();
}

void resetCrashDumpMark() { sIsCrashDumpCreated = false; }

void crashDump() { Lattice::getInstance().crashDump(); }

}  // namespace lattice
