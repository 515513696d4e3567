/*
 * Keeps the routes in a fixed pool, where a route's id is its pool index plus one, and tells the
 * attached observers of each addition, removal and state change. A version per slot counts up over
 * adds and removals, so that a handle taken earlier stops matching. Operations for a whole adapter
 * walk its direct routes through forEachDirectRoute. Observers are called synchronously, with the
 * mutex held by the operations that lock it; it is recursive because these operations nest. The
 * getEntry lookups take no lock of their own.
 */
#include "lattice/middleware/transport/RoutingTable.h"

#include <cstring>

#include "lattice/middleware/base/RecursiveMutexLock.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

using Lock = RecursiveMutexLock;

// Keeps only the limit bits of the configured size and caps them at kMaxEntries, since ids are
// passed as single bytes.
Config::PoolSize tableSize(Config::PoolSize size) {
    std::uint16_t limit = size & Config::kPoolSizeLimitMask;
    return limit > RoutingTable::kMaxEntries ? RoutingTable::kMaxEntries : limit;
}

// Gives the state a route starts in on this adapter. Any adapter state other than enabled or error
// counts as disabled, and such a route stays put until enableRoutes, which moves only routes in
// that state.
RouteState stateFor(const CommAdapter* adapter) {
    if (adapter == nullptr) {
        return ROUTE_STATE_NOT_CONNECTED;
    }
    switch (adapter->getState()) {
        case CommAdapter::ADAPTER_ENABLED:
            return ROUTE_STATE_NOT_CONNECTED;
        case CommAdapter::ADAPTER_ERROR:
            return ROUTE_STATE_ERROR;
        default:
            return ROUTE_STATE_ADAPTER_DISABLED;
    }
}

}  // namespace

RoutingTable::RoutingTable(LtRecursiveMutex& mutex, Config::PoolSize size)
    : mPool("Routes", tableSize(size), mAllocator, mTypeAdapter), mMutex(&mutex) {}

RoutingTable::~RoutingTable() = default;

bool RoutingTable::attach(IRoutingTableObserver& observer) {
    Lock lock(mMutex);
    // Duplicates are not looked for: an observer attached twice takes two places and is called
    // twice.
    if (mObserverCount >= kMaxObservers) {
        return false;
    }
    mObservers[mObserverCount++] = &observer;
    return true;
}

void RoutingTable::detach(IRoutingTableObserver& observer) {
    Lock lock(mMutex);
    for (std::size_t i = 0; i < mObserverCount; ++i) {
        if (mObservers[i] == &observer) {
            // Later observers move down one place, which keeps the order of the calls and leaves
            // no gap for notify to run into.
            for (std::size_t j = i + 1; j < mObserverCount; ++j) {
                mObservers[j - 1] = mObservers[j];
            }
            mObservers[--mObserverCount] = nullptr;
            return;
        }
    }
}

RoutingTableEntry* RoutingTable::addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                          const CommAddress& address, std::uint32_t lifetime,
                                          bool buddy) {
    Lock lock(mMutex);
    RoutingTableEntry* entry =
        addRoute(serial, adapter, address, RoutingTableEntryHandle::Invalid, 0, 0, lifetime);
    // Adding a route without the flag leaves the present buddy as it is, even when it is the same
    // route being added again.
    if (entry != nullptr && buddy) {
        mBuddy = entry;
    }
    return entry;
}

// A known serial keeps its entry and id; otherwise a new slot is taken, and null is returned when
// the pool is full. An invalid serial matches nothing in getEntry, so it takes a new slot each
// time. The handle argument is not used.
RoutingTableEntry* RoutingTable::addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                          const CommAddress& address,
                                          RoutingTableEntryHandle /*handle*/, std::uint8_t hops,
                                          std::uint8_t sequenceNumber, std::uint32_t lifetime) {
    Lock lock(mMutex);
    RoutingTableEntry* entry = getEntry(serial);
    IRoutingTableObserver::RoutingTableNotification notification =
        IRoutingTableObserver::ENTRY_READDED;
    RouteState oldState = ROUTE_STATE_NOT_USED;
    bool isNew = entry == nullptr;
    if (isNew) {
        std::uint16_t index = mPool.allocate(0);
        if (index == Pool::kNoIndex) {
            return nullptr;
        }
        entry = mPool.get<RoutingTableEntry>(index);
        // Carries on from the version the slot was freed with. A route removed at version 4 leaves
        // 5 behind; the next one starts from 5 and is raised to 6 below, so no handle of the old
        // route fits it.
        entry->entryVersion = mFreedVersions[index];
        entry->remoteLatticeIdInLocalScope = static_cast<std::uint8_t>(index + 1);
        entry->serial = serial;
        notification = IRoutingTableObserver::ENTRY_ADDED;
    } else {
        oldState = entry->routeState;
    }

    // Adding a route again also raises the version, so handles given out before no longer match
    // and the caller needs the new one.
    ++entry->entryVersion;
    std::uint32_t now = LtTimestampGet();

    // A route added again on the same adapter keeps its state, timer and negotiated ids, so a
    // running connection is not restarted.
    if (isNew || adapter != entry->adapter) {
        entry->routeState = stateFor(adapter);
        bool initiator =
            adapter != nullptr && (adapter->getTraits().flags & CommAdapter::Traits::kInitiator);
        // The low four bits are rewritten and the high four kept.
        entry->flags = static_cast<std::uint8_t>(
            (entry->flags & 0xF0) | (initiator ? RoutingTableEntry::kFlagInitiator : 0));
        // An initiator, or a route without an adapter, has its timer due at once. Otherwise the
        // remote side gets the adapter's connect timeout first: with 5000 the timer falls due five
        // seconds from now.
        std::uint64_t delay =
            adapter == nullptr || initiator ? 0 : adapter->getTraits().connectTimeoutMs;
        entry->armTimer(LtTimestampIncrementMs(now, static_cast<std::uint32_t>(delay)));
        entry->protocolVersion = 0;
        entry->localLatticeIdInRemoteScope = 0;
    }

    entry->sequenceNumber = sequenceNumber;
    entry->numberOfHops = hops;
    entry->lastMessageSent = now;
    entry->lifetime = lifetime;
    std::memset(entry->remoteVersion, 0, sizeof entry->remoteVersion);
    entry->disablePending = 0;
    // Only a route with zero hops takes over the adapter and address; with more hops the entry
    // keeps what it had.
    if (hops == 0) {
        entry->adapter = adapter;
        entry->address = address;
    }
    // Comes last, so that observers see the finished entry. For a new route the old state is
    // ROUTE_STATE_NOT_USED.
    notify(*entry, notification, oldState);
    return entry;
}

Result RoutingTable::removeRoute(RoutingTableEntry* entry, CommAdapter* adapter) {
    Lock lock(mMutex);
    if (entry == nullptr || !entry->isInUse()) {
        return kNotFound;
    }
    // A null adapter may remove any route, and a route over several hops is not checked against
    // the adapter at all.
    if (adapter != nullptr && entry->isDirect() && entry->adapter != adapter) {
        return kBadRequest;
    }
    removeRoute(*entry);
    return kOk;
}

void RoutingTable::removeRoute(RoutingTableEntry& entry) {
    Lock lock(mMutex);
    RouteState oldState = entry.routeState;
    entry.routeState = ROUTE_STATE_NOT_USED;
    entry.adapter = nullptr;
    // Observers are told while the slot is still allocated and carries its old version and serial,
    // so they can tell which route went. Its state and adapter are already cleared.
    notify(entry, IRoutingTableObserver::ENTRY_REMOVED, oldState);
    ++entry.entryVersion;
    // The buddy must not point at a slot that may soon hold another route.
    if (mBuddy == &entry) {
        mBuddy = nullptr;
    }
    std::uint16_t index = mPool.getKey(&entry);
    // The raised version is stored outside the pool, where addRoute picks it up when the slot is
    // used again.
    mFreedVersions[index] = entry.entryVersion;
    mPool.deallocate(index);
}

// Calls visit for each direct route of the adapter and returns kNotFound if there was none; kOk
// does not mean that visit changed anything. The walk goes by id rather than by links, so visit
// may remove the entry it is given.
template <typename Visit>
Result RoutingTable::forEachDirectRoute(CommAdapter* adapter, Visit visit) {
    bool found = false;
    // The counter is wider than an id, because a byte would wrap to 0 after 255 instead of ending
    // the loop.
    for (std::uint16_t id = 1; id <= getSize(); ++id) {
        RoutingTableEntry* entry = entryAt(static_cast<std::uint8_t>(id));
        if (entry->isInUse() && entry->isDirect() && entry->adapter == adapter) {
            visit(*entry);
            found = true;
        }
    }
    return found ? kOk : kNotFound;
}

Result RoutingTable::removeRoutes(CommAdapter* adapter) {
    Lock lock(mMutex);
    return forEachDirectRoute(adapter, [this](RoutingTableEntry& entry) { removeRoute(entry); });
}

Result RoutingTable::enableRoutes(CommAdapter* adapter) {
    Lock lock(mMutex);
    const std::uint32_t now = LtTimestampGet();
    return forEachDirectRoute(adapter, [this, now](RoutingTableEntry& entry) {
        // Routes in other states are left alone. The timer is due at once, so a woken route does
        // not sit out an old delay.
        if (entry.routeState == ROUTE_STATE_ADAPTER_DISABLED) {
            entry.armTimer(now);
            changeState(entry, ROUTE_STATE_NOT_CONNECTED);
        }
    });
}

Result RoutingTable::retryRoute(RoutingTableEntry* entry, CommAdapter* adapter) {
    Lock lock(mMutex);
    if (entry == nullptr || !entry->isInUse()) {
        return kNotFound;
    }
    if (adapter != nullptr && entry->isDirect() && entry->adapter != adapter) {
        return kBadRequest;
    }
    // Only a route at rest is started again. One that is connecting or connected, or whose timer
    // already runs towards its next attempt, is left as it is and answers kNoContent.
    if (entry->routeState != ROUTE_STATE_NOT_CONNECTED || entry->isTimerArmed()) {
        return kNoContent;
    }
    // The state stays the same, so observers are not told.
    entry->armTimer(LtTimestampGet());
    return kOk;
}

Result RoutingTable::disableRoutes(CommAdapter* adapter, bool graceful) {
    Lock lock(mMutex);
    const std::uint32_t now = LtTimestampGet();
    return forEachDirectRoute(adapter, [this, now, graceful](RoutingTableEntry& entry) {
        const RouteState state = entry.routeState;
        if (state == ROUTE_STATE_ADAPTER_DISABLED) {
            return;
        }
        // A graceful disable only marks a route that is connecting, handshaking or established;
        // its state stays and observers hear nothing yet. Idle routes, and every route when
        // graceful is false, go straight to the disabled state.
        if (graceful && (state == ROUTE_STATE_CONNECTING || state == ROUTE_STATE_HANDSHAKING ||
                         state == ROUTE_STATE_ESTABLISHED)) {
            entry.disablePending = 1;
            return;
        }
        entry.armTimer(now);
        changeState(entry, ROUTE_STATE_ADAPTER_DISABLED);
    });
}

void RoutingTable::clear() {
    Lock lock(mMutex);
    for (std::uint16_t id = 1; id <= getSize(); ++id) {
        RoutingTableEntry* entry = entryAt(static_cast<std::uint8_t>(id));
        if (entry->isInUse()) {
            // Going through removeRoute tells the observers of each route and saves the slot
            // versions, so old handles stay invalid after a clear.
            removeRoute(*entry);
        }
    }
    mBuddy = nullptr;
}

// Takes no lock itself; the callers here hold it. Observers are told even if the new state equals
// the old one.
void RoutingTable::changeState(RoutingTableEntry& entry, RouteState state) {
    RouteState oldState = entry.routeState;
    entry.routeState = state;
    notify(entry, IRoutingTableObserver::ENTRY_STATE_CHANGED, oldState);
}

// Gives the slot whether or not it is in use, without a range check. The id must lie between 1 and
// getSize(): 0 would turn into index 65535.
RoutingTableEntry* RoutingTable::entryAt(std::uint8_t id) {
    return mPool.get<RoutingTableEntry>(static_cast<std::uint16_t>(id - 1));
}

RoutingTableEntry* RoutingTable::getEntry(const KelvorSerial& serial) {
    if (!serial.isValid()) {
        return nullptr;
    }
    for (std::uint16_t id = 1; id <= getSize(); ++id) {
        RoutingTableEntry* entry = entryAt(static_cast<std::uint8_t>(id));
        if (entry->isInUse() && entry->serial == serial) {
            return entry;
        }
    }
    return nullptr;
}

RoutingTableEntry* RoutingTable::getEntry(RoutingTableEntryHandle handle) {
    RoutingTableEntry* entry = getEntry(handle.getId());
    // The slot must be in use and the version must match exactly. A handle with id 3 and version 7
    // finds nothing once the route was added again and stands at 8.
    return entry != nullptr && entry->entryVersion == handle.getVersion() ? entry : nullptr;
}

RoutingTableEntry* RoutingTable::getEntry(std::uint8_t id) {
    if (id == 0 || id > getSize()) {
        return nullptr;
    }
    RoutingTableEntry* entry = entryAt(id);
    return entry->isInUse() ? entry : nullptr;
}

// Only direct routes are compared, by adapter and then by all bytes of the address, so the same
// address on two adapters names two routes.
RoutingTableEntry* RoutingTable::getEntry(const CommAdapter* adapter, const CommAddress& address) {
    for (std::uint16_t id = 1; id <= getSize(); ++id) {
        RoutingTableEntry* entry = entryAt(static_cast<std::uint8_t>(id));
        if (entry->isInUse() && entry->isDirect() && entry->adapter == adapter &&
            entry->address == address) {
            return entry;
        }
    }
    return nullptr;
}

bool RoutingTable::isFull() const { return mPool.getUsed() >= mPool.getCapacity(); }

void RoutingTable::notify(const RoutingTableEntry& entry,
                          IRoutingTableObserver::RoutingTableNotification notification,
                          RouteState oldState) {
    for (std::size_t i = 0; i < mObserverCount; ++i) {
        mObservers[i]->onRoutingTableChange(entry, notification, oldState);
    }
}

// Reads the established routes page by page; start counts established routes, not ids. With five
// of them, start 2 and maxCount 2 write the third and fourth and return true because a fifth
// follows; start 4 then writes the last and returns false. The buffer needs room for maxCount
// texts.
bool RoutingTable::getSerialNumbers(char (*buffer)[kSerialTextSize], std::uint32_t start,
                                    std::uint32_t maxCount, std::uint8_t& count) {
    Lock lock(mMutex);
    count = 0;
    std::uint32_t seen = 0;
    for (std::uint16_t id = 1; id <= getSize(); ++id) {
        RoutingTableEntry* entry = entryAt(static_cast<std::uint8_t>(id));
        if (entry->routeState != ROUTE_STATE_ESTABLISHED) {
            continue;
        }
        if (seen >= start + maxCount) {
            return true;
        }
        if (seen >= start) {
            entry->serial.getSerial(buffer[count++]);
        }
        ++seen;
    }
    return false;
}

Result RoutingTable::getSerialNumber(std::uint8_t id, char* buffer) {
    Lock lock(mMutex);
    // An id outside the table answers differently from an empty slot, so a caller counting up from
    // 1 can skip the gaps and still see where the table ends.
    if (id == 0 || id > getSize()) {
        return kNotSatisfiable;
    }
    RoutingTableEntry* entry = getEntry(id);
    if (entry == nullptr) {
        return kNoContent;
    }
    entry->serial.getSerial(buffer);
    return kOk;
}

Result RoutingTable::getRoutingTableEntryAsProviderEntry(std::uint8_t id, char* serialBuffer,
                                                         LT_RES::RoutingTableEntry& out) {
    Lock lock(mMutex);
    if (id == 0 || id > getSize()) {
        return kNotSatisfiable;
    }
    RoutingTableEntry* entry = getEntry(id);
    if (entry == nullptr) {
        return kNoContent;
    }
    // The caller's buffer receives the text and needs room for kSerialTextSize characters.
    entry->serial.getSerial(serialBuffer);
    const std::uint32_t now = LtTimestampGet();
    out.serialNumber = serialBuffer;
    out.entryVersion = entry->entryVersion;
    out.sequenceNumber = entry->sequenceNumber;
    out.numberOfHops = entry->numberOfHops;
    out.routeState = entry->routeState;
    // Stored timestamps go out as milliseconds relative to now. The timeout and lifetime are
    // measured from now onwards, the last message from its sending until now, hence the swapped
    // arguments: a timer due in 200 ms gives 200, a message sent 50 ms ago gives 50.
    out.routeStateTimeout = LtTimestampDifferenceMs(now, entry->routeStateTimeout);
    out.lastMessageSent = LtTimestampDifferenceMs(entry->lastMessageSent, now);
    out.lifetime = LtTimestampDifferenceMs(now, entry->lifetime);
    out.protocolVersion = entry->protocolVersion;
    out.ltVersion.majorVersion = entry->remoteVersion[0];
    out.ltVersion.minorVersion = entry->remoteVersion[1];
    out.ltVersion.patchVersion = entry->remoteVersion[2];
    out.remoteLatticeIdInLocalScope = entry->remoteLatticeIdInLocalScope;
    out.localLatticeIdInRemoteScope = entry->localLatticeIdInRemoteScope;
    return kOk;
}

bool RoutingTable::getState(std::uint8_t id, RouteState& state) {
    if (id == 0 || id > getSize()) {
        return false;
    }
    // Unlike the queries above, this takes no lock and also answers true for an empty slot, with
    // the state that slot holds.
    state = entryAt(id)->routeState;
    return true;
}

Result RoutingTable::getAdapterSpecificAddress(std::uint8_t id, std::size_t size, char* buffer) {
    Lock lock(mMutex);
    if (id == 0 || id > getSize()) {
        return kNotSatisfiable;
    }
    RoutingTableEntry* entry = getEntry(id);
    if (entry == nullptr) {
        return kNoContent;
    }
    // For a route over several hops, or one without an adapter, the buffer is left untouched and
    // the result is still kOk, so the caller should give it a defined content beforehand.
    if (entry->isDirect() && entry->adapter != nullptr) {
        entry->adapter->formatAddress(entry->address, size, buffer);
    }
    return kOk;
}

}  // namespace lattice
