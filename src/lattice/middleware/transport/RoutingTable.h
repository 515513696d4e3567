#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"
#include "lattice/middleware/transport/CommAddress.h"
#include "lattice/middleware/transport/RoutingTableEntry.h"
#include "lattice/middleware/transport/RoutingTableEntryRecord.h"

struct LtRecursiveMutex;

namespace lattice {

class CommAdapter;

// Told synchronously, with the table's lock held, of every change of an entry.
class IRoutingTableObserver {
public:
    enum RoutingTableNotification : std::uint8_t {
        ENTRY_ADDED = 0,
        ENTRY_STATE_CHANGED = 1,
        ENTRY_READDED = 2,
        ENTRY_REMOVED = 3,
    };

    virtual ~IRoutingTableObserver() = default;
    // entry as it is after the change; oldState its state before.
    virtual void onRoutingTableChange(const RoutingTableEntry& entry,
                                      RoutingTableNotification notification,
                                      RouteState oldState) = 0;
};

// Every remote lattice known to this one. Shares the communication context's recursive mutex:
// changing operations are called with it held, the queries that say so take it themselves.
class RoutingTable {
public:
    static constexpr std::size_t kMaxObservers = 2;
    // Ids are one byte: index + 1.
    static constexpr std::uint16_t kMaxEntries = 255;
    static constexpr std::size_t kSerialTextSize = KelvorSerial::kTextSize;

    RoutingTable(LtRecursiveMutex& mutex, Config::PoolSize size);
    ~RoutingTable();
    RoutingTable(const RoutingTable&) = delete;
    RoutingTable& operator=(const RoutingTable&) = delete;

    // False when both slots are taken.
    bool attach(IRoutingTableObserver& observer);
    void detach(IRoutingTableObserver& observer);

    // A direct route without hops; the entry becomes the buddy when buddy is set. Null when the
    // table is full.
    RoutingTableEntry* addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                const CommAddress& address, std::uint32_t lifetime, bool buddy);
    // The full addition: a valid serial already in the table re-uses its entry.
    RoutingTableEntry* addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                const CommAddress& address, RoutingTableEntryHandle handle,
                                std::uint8_t hops, std::uint8_t sequenceNumber,
                                std::uint32_t lifetime);

    // 404 without entry; 400 when adapter is given and a direct route belongs to another.
    Result removeRoute(RoutingTableEntry* entry, CommAdapter* adapter);
    void removeRoute(RoutingTableEntry& entry);
    // 200 when at least one direct route of the adapter was affected, else 404.
    Result removeRoutes(CommAdapter* adapter);
    Result enableRoutes(CommAdapter* adapter);
    Result disableRoutes(CommAdapter* adapter, bool graceful);
    // A route resting in NOT_CONNECTED with no timer (a peer that asked not to be reconnected)
    // becomes due at once: 200. 204 for a route in any other state, which is left alone; 404
    // without entry; 400 when a direct route belongs to another adapter.
    Result retryRoute(RoutingTableEntry* entry, CommAdapter* adapter);
    // Locks.
    void clear();

    // Sets the state and tells the observers (ENTRY_STATE_CHANGED with the state before).
    void changeState(RoutingTableEntry& entry, RouteState state);

    RoutingTableEntry* getEntry(const KelvorSerial& serial);
    RoutingTableEntry* getEntry(RoutingTableEntryHandle handle);
    // In use, entryVersion not checked.
    RoutingTableEntry* getEntry(std::uint8_t id);
    RoutingTableEntry* getEntry(const CommAdapter* adapter, const CommAddress& address);
    RoutingTableEntry* getBuddy() { return mBuddy; }
    bool isFull() const;
    // Ids run from 1 to this.
    std::uint16_t getSize() const { return mPool.getCapacity(); }

    void notify(const RoutingTableEntry& entry,
                IRoutingTableObserver::RoutingTableNotification notification, RouteState oldState);

    // Locks. Serials of ESTABLISHED routes in id order, skipping the first start of them, into
    // consecutive slots; true when more remain beyond start + maxCount.
    bool getSerialNumbers(char (*buffer)[kSerialTextSize], std::uint32_t start,
                          std::uint32_t maxCount, std::uint8_t& count);
    // Locks. 416 for an id outside 1..size, 204 for a free id, else 200 with the text.
    Result getSerialNumber(std::uint8_t id, char* buffer);
    // False for an id outside 1..size; a free entry answers its state too.
    bool getState(std::uint8_t id, RouteState& state);
    // Locks. As getSerialNumber; fills the record of the entry as peers read it, its serial
    // written into serialBuffer (kSerialTextSize bytes), which the record points to.
    Result getRoutingTableEntryAsProviderEntry(std::uint8_t id, char* serialBuffer,
                                               LT_RES::RoutingTableEntry& entry);
    // Locks. As getSerialNumber; a direct route's adapter writes its address.
    Result getAdapterSpecificAddress(std::uint8_t id, std::size_t size, char* buffer);

    LtRecursiveMutex& getMutex() { return *mMutex; }

private:
    RoutingTableEntry* entryAt(std::uint8_t id);
    // Calls visit on each route in use that runs directly over the adapter; 404 when none does.
    template <typename Visit>
    Result forEachDirectRoute(CommAdapter* adapter, Visit visit);

    Pool::TypeAdapter<RoutingTableEntry> mTypeAdapter;
    BitmapPoolAllocator mAllocator;
    Pool mPool;
    LtRecursiveMutex* mMutex;
    RoutingTableEntry* mBuddy = nullptr;
    // The pool makes a freed entry fresh; its generation lives on here so that handles of the
    // removed route never resolve to the next one in that slot.
    std::uint8_t mFreedVersions[kMaxEntries] = {};
    IRoutingTableObserver* mObservers[kMaxObservers] = {};
    std::size_t mObserverCount = 0;
};

}  // namespace lattice
