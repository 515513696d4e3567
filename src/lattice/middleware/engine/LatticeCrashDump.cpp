#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "lattice/middleware/engine/CrashDump.h"
#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/pool/Pool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

std::atomic<bool> sIsCrashDumpCreated{false};

constexpr std::uint8_t kLastContextId = 14;
// The largest message a queued event carries, with room for its frame header.
constexpr std::size_t kMaxMessageCopy = 528;

// One queued event as it was when the dump was taken, with a copy of its message.
struct QueuedCopy {
    LtEvent event;
    std::uint16_t length = 0;
    std::uint8_t bytes[kMaxMessageCopy];
};

bool carriesMessage(const LtEvent& event) {
    return event.mType == EVENT_CRITICAL_MESSAGE || event.mType == EVENT_NON_CRITICAL_MESSAGE;
}

// The port's crash-dump area when it is large enough for a stored dump. A port that was given
// a place for the area and could not make it there says why: the run goes on without it.
CrashDumpData* storedDumpArea(bool warn) {
    std::size_t size = 0;
    void* area = LtGetCrashDumpMemoryArea(size);
    if (area == nullptr && warn && gSystemEventEnabled[MAIN][WRN]) {
        char why[200];
        if (LtGetCrashDumpAreaFailure(why, sizeof why) != 0) {
            LtSystemEvent(MAIN, WRN, "No crash-dump area, dumps are printed: %s", why);
        }
    }
    return area != nullptr && size >= sizeof(CrashDumpData) ? static_cast<CrashDumpData*>(area)
                                                            : nullptr;
}

// What was stored in the area goes to its file; a file that does not take it (a full disk)
// costs that content, never the process.
void writeStoredDumpArea(const char* lost) {
    if (!LtWriteCrashDumpArea() && gSystemEventEnabled[MAIN][WRN]) {
        char why[200];
        LtGetCrashDumpAreaFailure(why, sizeof why);
        LtSystemEvent(MAIN, WRN, "%s: %s", lost, why);
    }
}

// Stores what waits in one context's queue in the crash-dump area for the next start or, on a
// platform without one, prints it. The process goes on after a dump, so the queue is only read:
// its events, their credits and their buffers stay where they are. True when it went to the area.
bool dumpContext(LocalExecutionContext& context, bool first) {
    CrashDumpData* stored = storedDumpArea(first);
    if (stored == nullptr && gSystemEventEnabled[MAIN][ERR]) {
        LtSystemEvent(MAIN, ERR, "'%s':", context.getName());
    }
    const metadata::ExecutionContext& metadata = context.getMetadata();
    const std::size_t room =
        static_cast<std::size_t>(metadata.numberOfRequests) + metadata.numberOfResponses;
    std::vector<QueuedCopy> copies(std::max<std::size_t>(room, 1));
    std::size_t taken = 0;
    context.getEventProcessor().forEachQueuedEvent([&](const LtEvent& event) {
        if (taken == copies.size()) {
            return;
        }
        QueuedCopy& copy = copies[taken++];
        copy.event = event;
        copy.length = 0;
        if (carriesMessage(event) && event.mWord8 != 0) {
            // The buffer belongs to the queued event, which the queue's lock keeps in place.
            Buffer* buffer = reinterpret_cast<Buffer*>(static_cast<std::uintptr_t>(event.mWord8));
            copy.length =
                static_cast<std::uint16_t>(std::min<std::size_t>(buffer->mLength, kMaxMessageCopy));
            std::memcpy(copy.bytes, buffer->getPayload(), copy.length);
        }
    });
    CrashDumpMessageHandler printer;
    for (std::size_t i = 0; i < taken; ++i) {
        QueuedCopy& copy = copies[i];
        DecodedEventData decoded;
        decodeEvent(copy.event, context.getId(), decoded);
        if (stored != nullptr) {
            if (!stored->store(context.getId(), decoded)) {
                break;
            }
        } else if (carriesMessage(copy.event)) {
            printer.log(decoded, copy.length != 0 ? copy.bytes : nullptr, copy.length);
        } else {
            printer.log(decoded);
        }
    }
    return stored != nullptr;
}

}  // namespace

void Lattice::crashDump() {
    if (!LtIsLoggingAllowed() || sIsCrashDumpCreated.exchange(true)) {
        return;
    }
    bool first = true;
    bool stored = false;
    for (std::uint8_t id = 0; id <= kLastContextId; ++id) {
        LocalExecutionContext* context = getExecutionContextById(id);
        if (context != nullptr) {
            stored = dumpContext(*context, first) || stored;
            first = false;
        }
    }
    if (stored) {
        writeStoredDumpArea("Crash dump not kept");
    }
    EventProcessor::emitStatesAsSystemEvents();
    Pool::crashDump();
}

void reportStoredCrashDump() {
    if (CrashDumpData* stored = storedDumpArea(true)) {
        stored->createSystemEventsAndClear();
        writeStoredDumpArea("Stored crash dump not cleared");
    }
}

void resetCrashDumpMark() { sIsCrashDumpCreated = false; }

void crashDump() { Lattice::getInstance().crashDump(); }

}  // namespace lattice
