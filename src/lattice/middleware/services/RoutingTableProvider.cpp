/*
 * Answers GET requests from the routing table and adapters of the communication object, and turns
 * route changes into notifications on NET. A request enters through onGetRequest, which picks a
 * handler by resource id; the handler answers with a plain string or byte, or fills the shared
 * mFields record and passes it to answer. A route change enters through onRoutingTableChange,
 * which writes a slot into a ring and queues a Dpc whose functor calls update to drain it. The
 * ring indices and the overflow flag are atomic because the two ends run on different threads.
 * initSubmodule must follow construction, since the constructor neither registers resources nor
 * attaches the observer.
 */
#include "lattice/middleware/services/RoutingTableProvider.h"

#include <cstring>

#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "platform/ltport/LtPort.h"

namespace lattice::services {

namespace {

enum NetResource : std::uint16_t {
    NET = 0x0100,
    NET_ADAPTER_NAME = 0x0101,
    NET_ADAPTER_STATE = 0x0102,
    NET_INFO = 0x0103,
    NET_INFO_ADDRESS = 0x0104,
    NET_INFO_SERIAL_NUMBER = 0x0105,
    NET_INFO_STATE = 0x0106,
};

// The same list serves registration and unregistration. An id added here also needs a case in
// onGetRequest, whose default answers kBadRequest.
constexpr std::uint16_t kResourceIds[] = {NET,
                                          NET_INFO,
                                          NET_ADAPTER_NAME,
                                          NET_ADAPTER_STATE,
                                          NET_INFO_ADDRESS,
                                          NET_INFO_SERIAL_NUMBER,
                                          NET_INFO_STATE};
// Elements, not bytes: seven ids of two bytes give 14 / 2 = 7.
constexpr std::uint16_t kResourceCount = sizeof kResourceIds / sizeof kResourceIds[0];

// Record types handed to answer. Handlers add their fields without naming them, so the order of
// the calls on mFields is what ties a field to its place in the type.
constexpr std::uint16_t kRoutingTableType = 271;
constexpr std::uint16_t kRoutingTableEntryType = 269;
constexpr std::size_t kAdapterNameSize = 16;
constexpr std::size_t kAddressSize = 64;
// Ids 1 to 254 pass latticeIdAt unchanged; 255 would still fit the byte but becomes 0.
constexpr std::int32_t kHighestLatticeId = 254;
// The smallest ring: four notifications may wait.
constexpr std::uint32_t kMinimumRing = 5;

// Reads a parameter as a number and gives the fallback when the index is past the end or the value
// is null, of type NONE or without data. The index is checked before getValue is called. The
// result is 64 bits wide so that a caller can check the range before narrowing it.
std::int64_t numberAt(const ParameterList& parameters, std::size_t index, std::int64_t fallback) {
    const Value* value = index < parameters.getCount() ? parameters.getValue(index) : nullptr;
    return value != nullptr && value->getType() != NONE && value->getData() != nullptr
               ? value->castTo<std::int64_t>()
               : fallback;
}

// A lattice id from a path parameter: 0 (never in use, answered 416) when out of range.
std::uint8_t latticeIdAt(const ParameterList& parameters) {
    // The fallback of -1 puts a missing parameter out of range, so it ends as 0 like a bad one.
    // The check comes before the cast: 300 gives 0, where a bare cast would give 44, the id of
    // some other peer.
    const std::int64_t id = numberAt(parameters, 0, -1);
    return id < 0 || id > kHighestLatticeId ? 0 : static_cast<std::uint8_t>(id);
}

// Adds the entry's fields in the order of the record type, so a reordered or missing call shifts
// the fields after it. present() belongs to that sequence and goes directly before the three
// version numbers.
void putEntry(RecordFields& fields, const LT_RES::RoutingTableEntry& entry) {
    fields.property(entry.serialNumber)
        .property(entry.entryVersion)
        .property(entry.sequenceNumber)
        .property(entry.numberOfHops)
        .property(entry.routeState)
        .property(entry.routeStateTimeout)
        .property(entry.lastMessageSent)
        .property(entry.lifetime)
        .property(entry.protocolVersion)
        .present()
        .property(entry.ltVersion.majorVersion)
        .property(entry.ltVersion.minorVersion)
        .property(entry.ltVersion.patchVersion)
        .property(entry.remoteLatticeIdInLocalScope)
        .property(entry.localLatticeIdInRemoteScope);
}

// Holds the table's recursive mutex for the length of a scope, so that attaching or detaching the
// observer excludes other holders of that mutex. The pointer is kept so that the destructor
// unlocks the mutex that was locked.
struct TableLock {
    explicit TableLock(RoutingTable& table) : mutex(&table.getMutex()) {
        LtRecursiveMutexLock(mutex);
    }
    ~TableLock() { LtRecursiveMutexUnlock(mutex); }
    LtRecursiveMutex* mutex;
};

}  // namespace

// A null argument falls back to the middleware's communication object. That may be null as well,
// which is why the later methods test mCommunication.
RoutingTableProvider::RoutingTableProvider(LatticeCommunication* communication)
    : ResourceProvider("RtTable", 0),
      mCommunication(communication != nullptr ? communication
                                              : Lattice::getInstance().getCommunication()) {
    const std::uint32_t tableSize =
        Lattice::getInstance().getConfig().mRoutingTableSize & Config::kPoolSizeLimitMask;
    // One slot stays empty to tell a full ring from an empty one, so 2n + 1 slots hold 2n
    // notifications. A table of 16 gives 33 slots and room for 32; a table of 1 would give 3 and
    // is raised to 5.
    mCapacity = 2 * tableSize + 1 > kMinimumRing ? 2 * tableSize + 1 : kMinimumRing;
    mRing.reset(new Slot[mCapacity]);
    // Binds update to execution context 0. The allocation can fail, so mDpc is tested for null
    // before use.
    mDpc = Dpc::allocate(0, &mUpdate);
}

RoutingTableProvider::~RoutingTableProvider() {
    // Detaching comes first: a route change reported later would queue the Dpc that is deallocated
    // below.
    deinitSubmodule();
    if (mDpc != nullptr) {
        mDpc->deallocate();
    }
}

// The returned result speaks for the registration; whether the observer was attached is kept in
// mAttached. A second call does not attach again once that flag is set.
Result RoutingTableProvider::initSubmodule() {
    const Result result = registerProviderResources(kResourceCount, kResourceIds);
    if (mCommunication != nullptr && !mAttached) {
        RoutingTable& table = mCommunication->getRoutingTable();
        TableLock lock(table);
        mAttached = table.attach(*this);
    }
    return result;
}

// mAttached lets this run twice, as when the destructor follows an explicit call: the second run
// skips the detach and goes on to the unregistration.
Result RoutingTableProvider::deinitSubmodule() {
    if (mCommunication != nullptr && mAttached) {
        RoutingTable& table = mCommunication->getRoutingTable();
        TableLock lock(table);
        table.detach(*this);
        mAttached = false;
    }
    return unregisterProviderResources(kResourceCount, kResourceIds);
}

void RoutingTableProvider::onGetRequest(Request& request, const ParameterList& parameters) {
    // The handlers below use mCommunication without testing it, so this check has to stay ahead of
    // the switch.
    if (mCommunication == nullptr) {
        returnResult(request, kUnavailable);
        return;
    }
    switch (request.getResourceId().getLocalResourceId()) {
        case NET:
            handleRoutingTableRequest(request, parameters);
            return;
        case NET_ADAPTER_NAME:
            handleAdapterNameRequest(request, parameters);
            return;
        case NET_ADAPTER_STATE:
            handleAdapterStatusRequest(request, parameters);
            return;
        case NET_INFO:
            handleRoutingTableEntryRequest(request, parameters);
            return;
        case NET_INFO_ADDRESS:
            handleRoutingTableEntryAddressRequest(request, parameters);
            return;
        case NET_INFO_SERIAL_NUMBER:
            handleRoutingTableEntrySerialNumberRequest(request, parameters);
            return;
        case NET_INFO_STATE:
            handleRoutingTableEntryStateRequest(request, parameters);
            return;
        default:
            returnResult(request, kBadRequest);
            return;
    }
}

// Expects the caller to have filled mFields in the order of typeId. The type descriptions come
// from the first resource subtree, looked up under the instance lock; without a tree or a subtree
// the request ends with kInternalError.
void RoutingTableProvider::answer(Request& request, std::uint16_t typeId, Result code) {
    const MetadataMap* records = nullptr;
    Lattice& instance = Lattice::getInstance();
    instance.lock();
    if (internal::ResourceTree* tree = instance.getResourceTree()) {
        if (internal::ResourceSubtree* first = tree->getFirstResourceSubtree()) {
            records = &first->getMetadataMap();
        }
    }
    instance.unlock();
    if (records == nullptr) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*records, mFields.accessor(), typeId);
    returnResultInternal(request, code, Value(structure));
}

// Answers one page of at most kMaxSerialsPerAnswer serials, beginning at the start parameter or at
// 0 when there is none. kContinue tells the client that the table has more to give, kOk that this
// page was the last.
void RoutingTableProvider::handleRoutingTableRequest(Request& request,
                                                     const ParameterList& parameters) {
    const std::uint8_t start = static_cast<std::uint8_t>(numberAt(parameters, 0, 0) & 0xFF);
    char serials[kMaxSerialsPerAnswer][RoutingTable::kSerialTextSize];
    std::uint8_t count = 0;
    const bool more = mCommunication->getRoutingTable().getSerialNumbers(
        serials, start, kMaxSerialsPerAnswer, count);
    mFields.clear();
    // The version goes into each page. A client that collects several pages can compare them: a
    // different version means a route change was reported in between.
    mFields.property(mVersion.load()).present().property(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        mFields.text(serials[i]);
    }
    answer(request, kRoutingTableType, more ? kContinue : kOk);
}

// A missing index asks for adapter 0. When the lookup fails, its own result code is passed on to
// the client.
void RoutingTableProvider::handleAdapterNameRequest(Request& request,
                                                    const ParameterList& parameters) {
    char name[kAdapterNameSize];
    const Result result = mCommunication->getAdapterName(
        static_cast<std::uint32_t>(numberAt(parameters, 0, 0)), sizeof name, name);
    if (result != kOk) {
        returnResult(request, result);
        return;
    }
    returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, name));
}

void RoutingTableProvider::handleAdapterStatusRequest(Request& request,
                                                      const ParameterList& parameters) {
    CommAdapter::AdapterState state = CommAdapter::ADAPTER_DISABLED;
    const Result result = mCommunication->probeAdapterState(
        static_cast<std::uint32_t>(numberAt(parameters, 0, 0)), state);
    if (result != kOk) {
        returnResult(request, result);
        return;
    }
    // Value reads a UINT8 through a pointer, so the enum is first copied into a byte; pointing at
    // the enum itself would depend on its size and byte order.
    std::uint8_t value = state;
    returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &value));
}

void RoutingTableProvider::handleRoutingTableEntryRequest(Request& request,
                                                          const ParameterList& parameters) {
    char serial[RoutingTable::kSerialTextSize];
    LT_RES::RoutingTableEntry entry;
    // The shared mFields is cleared and filled after this lookup has succeeded, so a failure
    // leaves the record as it was and returns the lookup's code.
    const Result result = mCommunication->getRoutingTable().getRoutingTableEntryAsProviderEntry(
        static_cast<std::uint8_t>(numberAt(parameters, 0, 0)), serial, entry);
    if (result != kOk) {
        returnResult(request, result);
        return;
    }
    mFields.clear();
    putEntry(mFields, entry);
    answer(request, kRoutingTableEntryType, kOk);
}

// Has no range check of its own: a missing or bad id reaches the table as 0, and the table's
// refusal becomes the answer.
void RoutingTableProvider::handleRoutingTableEntryAddressRequest(Request& request,
                                                                 const ParameterList& parameters) {
    char address[kAddressSize];
    const Result result = mCommunication->getRoutingTable().getAdapterSpecificAddress(
        latticeIdAt(parameters), sizeof address, address);
    if (result != kOk) {
        returnResult(request, result);
        return;
    }
    returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, address));
}

void RoutingTableProvider::handleRoutingTableEntrySerialNumberRequest(
    Request& request, const ParameterList& parameters) {
    char serial[RoutingTable::kSerialTextSize];
    const Result result =
        mCommunication->getRoutingTable().getSerialNumber(latticeIdAt(parameters), serial);
    if (result != kOk) {
        returnResult(request, result);
        return;
    }
    returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, serial));
}

void RoutingTableProvider::handleRoutingTableEntryStateRequest(Request& request,
                                                               const ParameterList& parameters) {
    RouteState state = ROUTE_STATE_NOT_USED;
    // getState reports failure as a bool instead of a Result, so the code for the client is chosen
    // here.
    if (!mCommunication->getRoutingTable().getState(latticeIdAt(parameters), state)) {
        returnResult(request, kNotSatisfiable);
        return;
    }
    std::uint8_t value = state;
    returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &value));
}

// Runs on the communication thread and judges the change by the old and new route state alone; the
// notification argument is ignored. The version rises before that choice, so it also counts
// changes that send no notification. As a byte it wraps from 255 to 0.
void RoutingTableProvider::onRoutingTableChange(const RoutingTableEntry& entry,
                                                RoutingTableNotification,
                                                RouteState previousState) {
    mVersion.fetch_add(1);
    const RouteState state = entry.routeState;
    std::uint8_t type = 0;
    const char* text = nullptr;
    // The order of the cases matters. Established to error matches the second case and is reported
    // as lost, not as an error. An error is announced when the route was in some other active
    // state before; coming from not used or not connected it is dropped, as is a change between
    // two states that are not established.
    if (state == ROUTE_STATE_ESTABLISHED && previousState != ROUTE_STATE_ESTABLISHED) {
        type = ROUTE_NOTIFICATION_NEW;
        text = "New Route";
    } else if (state != ROUTE_STATE_ESTABLISHED && previousState == ROUTE_STATE_ESTABLISHED) {
        type = ROUTE_NOTIFICATION_LOST;
        text = "Route lost";
    } else if (state == ROUTE_STATE_ERROR && previousState != ROUTE_STATE_NOT_USED &&
               previousState != ROUTE_STATE_NOT_CONNECTED) {
        type = ROUTE_NOTIFICATION_ERROR;
        text = "Route error";
    } else {
        return;
    }
    if (gSystemEventEnabled[COMM][EVT]) {
        char serial[KelvorSerial::kTextSize];
        entry.serial.getSerial(serial);
        LtSystemEvent(COMM, EVT, "%s: %s", text, serial);
    }
    // Single writer: only this thread moves the write index.
    const std::uint32_t write = mWriteIndex.load(std::memory_order_relaxed);
    // The index wraps at the end of the ring: with 5 slots, 4 is followed by 0.
    const std::uint32_t next = (write + 1) % mCapacity;
    // The ring is full when the next write position meets the read index, for instance write 3 and
    // read 4 with 5 slots. The new notification is then dropped and those already waiting are
    // kept.
    if (next == mReadIndex.load(std::memory_order_acquire)) {
        mOverflow = true;
    } else {
        mRing[write] = Slot{type, entry.remoteLatticeIdInLocalScope, entry.serial};
        // The slot is filled before this release store, which pairs with the acquire load in
        // update. Published earlier, the index could let the reader copy a half-written slot.
        mWriteIndex.store(next, std::memory_order_release);
    }
    // Queued after an overflow too, so that update gets to report the loss and empty the ring.
    if (mDpc != nullptr) {
        mDpc->queue();
    }
}

// Drains the ring until it is empty, so one run can publish several route changes.
void RoutingTableProvider::update() {
    // The exchange stands first so that the flag is cleared even when the event is disabled.
    // Several drops before one run give one message.
    if (mOverflow.exchange(false) && gSystemEventEnabled[COMM][ERR]) {
        LtSystemEvent(COMM, ERR, "Route notifications lost: ring of %u full",
                      static_cast<unsigned>(mCapacity));
    }
    std::uint32_t read = mReadIndex.load(std::memory_order_relaxed);
    while (read != mWriteIndex.load(std::memory_order_acquire)) {
        // The slot is copied before the read index moves on, because from then on the writer may
        // reuse its place.
        const Slot slot = mRing[read];
        const std::uint32_t next = (read + 1) % mCapacity;
        // A failed exchange loads the current index into read, so the loop starts again from there
        // and the copied slot is discarded. After a success read still holds the old position and
        // is advanced by hand.
        if (!mReadIndex.compare_exchange_strong(read, next, std::memory_order_acq_rel)) {
            continue;
        }
        read = next;
        char serial[KelvorSerial::kTextSize];
        slot.serial.getSerial(serial);
        std::uint8_t type = slot.type;
        std::uint8_t remote = slot.remoteLatticeId;
        ParameterListInstance<2> notificationParameters;
        notificationParameters.setCount(2);
        // Subscribers tell the two parameters apart by position: the notification type first, then
        // the peer's local id. The serial travels as the value itself.
        notificationParameters[0] = Value(UINT8, Value::kLocalFlags, 0, &type);
        notificationParameters[1] = Value(UINT8, Value::kLocalFlags, 0, &remote);
        updateResourceInternal(NET, Value(STRING, Value::kLocalFlags, 0, serial),
                               notificationParameters);
    }
}

}  // namespace lattice::services
