#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lattice/middleware/base/Functor.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/transport/RoutingTable.h"

namespace lattice {
class Dpc;
class LatticeCommunication;
}  // namespace lattice

namespace lattice::services {

// Publishes the routing table under /Net: the serials of reachable peers, each peer's entry,
// address, serial and state, each adapter's name and state. Subscribers of /Net hear of every
// route that is established, lost or fails. Requests run on execution context 0; route changes
// arrive on the communication thread and travel to context 0 through a ring of notifications
// with one writer and one reader.
class RoutingTableProvider final : public ResourceProvider, public IRoutingTableObserver {
public:
    enum NotificationType : std::uint8_t {
        ROUTE_NOTIFICATION_NEW = 0,
        ROUTE_NOTIFICATION_LOST = 1,
        ROUTE_NOTIFICATION_ERROR = 2,
    };
    static constexpr std::uint8_t kMaxSerialsPerAnswer = 26;

    // The middleware must be up; null takes its communication object.
    explicit RoutingTableProvider(LatticeCommunication* communication = nullptr);
    ~RoutingTableProvider() override;

    Result initSubmodule();
    Result deinitSubmodule();

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onRoutingTableChange(const RoutingTableEntry& entry, RoutingTableNotification notification,
                              RouteState previousState) override;
    // Publishes the queued notifications (on execution context 0).
    void update();

    std::uint8_t getVersion() const { return mVersion.load(); }
    std::uint32_t getRingCapacity() const { return mCapacity; }

private:
    struct Slot {
        std::uint8_t type;
        std::uint8_t remoteLatticeId;
        KelvorSerial serial;
    };
    class UpdateFunctor final : public IFunctor0<void> {
    public:
        explicit UpdateFunctor(RoutingTableProvider& owner) : mOwner(owner) {}
        void operator()() override { mOwner.update(); }

    private:
        RoutingTableProvider& mOwner;
    };

    void handleRoutingTableRequest(Request& request, const ParameterList& parameters);
    void handleAdapterNameRequest(Request& request, const ParameterList& parameters);
    void handleAdapterStatusRequest(Request& request, const ParameterList& parameters);
    void handleRoutingTableEntryRequest(Request& request, const ParameterList& parameters);
    void handleRoutingTableEntryAddressRequest(Request& request, const ParameterList& parameters);
    void handleRoutingTableEntrySerialNumberRequest(Request& request,
                                                    const ParameterList& parameters);
    void handleRoutingTableEntryStateRequest(Request& request, const ParameterList& parameters);
    // Answers with the record in mFields.
    void answer(Request& request, std::uint16_t typeId, Result code);

    LatticeCommunication* mCommunication;
    std::atomic<std::uint8_t> mVersion{0};
    // Room for every entry of the table to change twice before context 0 catches up.
    std::uint32_t mCapacity;
    std::unique_ptr<Slot[]> mRing;
    std::atomic<std::uint32_t> mReadIndex{0};
    std::atomic<std::uint32_t> mWriteIndex{0};
    std::atomic<bool> mOverflow{false};
    UpdateFunctor mUpdate{*this};
    Dpc* mDpc = nullptr;
    bool mAttached = false;
    RecordFields mFields;
};

}  // namespace lattice::services
