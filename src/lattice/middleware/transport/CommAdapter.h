#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/transport/CommAddress.h"
#include "lattice/middleware/transport/RoutingTableEntry.h"

namespace lattice {

struct Buffer;
class IBufferPool;
class ICommAdapterContext;

// One kind of link to remote lattices: parses and prints its addresses, opens and closes a
// link to one address and sends whole frames. Reference counted: the creator holds the first
// reference; the communication context holds one around every call it makes without its lock.
class CommAdapter {
public:
    enum AdapterState : std::uint8_t {
        ADAPTER_DISABLED = 0,
        ADAPTER_ENABLED = 1,
        ADAPTER_ERROR = 2,
    };

    // Constants of an adapter class.
    struct Traits {
        // Peers shall not supervise routes to this side with keep-alive and liveness.
        static constexpr std::uint8_t kNoKeepAlive = 0x01;
        // This side opens links itself.
        static constexpr std::uint8_t kInitiator = 0x02;
        // Peers shall not reconnect to this side automatically.
        static constexpr std::uint8_t kNoReconnect = 0x04;
        static constexpr std::uint8_t kReserved = 0x08;

        // How long a route may stay CONNECTING or DISCONNECTING, and how long a route of a
        // non-initiator waits for the peer's hello.
        std::uint64_t connectTimeoutMs;
        // How long a route may stay HANDSHAKING; also the limit of an asynchronous send.
        std::uint64_t handshakeTimeoutMs;
        std::uint8_t flags;
        // Bytes reserved in front of every frame for the link's own header.
        std::uint8_t linkHeaderSize;
        // The adapter's name as peers read it. Part of the constants, so that the name can be
        // read while the adapter is still being built or already half destroyed (it is listed
        // with the communication context for all of that time).
        const char* name = "";
    };

    CommAdapter(const CommAdapter&) = delete;
    CommAdapter& operator=(const CommAdapter&) = delete;
    // Unregisters from the communication context.
    virtual ~CommAdapter();

    const char* getName() const { return mTraits->name; }
    virtual Result parseAddress(const char* text, CommAddress& address) = 0;
    // At most size bytes including the terminating zero.
    virtual Result formatAddress(const CommAddress& address, std::size_t size, char* buffer) = 0;
    // Parses the address and packs the serial text (absent or invalid: the unset serial), then
    // adds the route: 200 with a valid handle, 507 when the table had no room, else the parse
    // result.
    virtual Result addRoute(const char* addressText, const char* serialText, std::uint32_t lifetime,
                            bool buddy, RoutingTableEntryHandle& handle);
    // 200 open, 202 completion follows through onConnectCompleted, else an error.
    virtual Result connect(const CommAddress& address) = 0;
    virtual Result cancelConnect(const CommAddress& address, Result reason) = 0;
    // 200 closed, 202 completion follows through onDisconnectCompleted.
    virtual Result disconnect(const CommAddress& address) = 0;
    // 200 written (the caller frees the buffer), 202 the adapter keeps the buffer and reports
    // through onSendCompleted, else an error.
    virtual Result send(const CommAddress& address, Buffer* buffer) = 0;
    virtual Result cancelSend(Buffer* buffer, Result reason) = 0;
    virtual Result enableAdapter() = 0;
    virtual Result disableAdapter() = 0;

    // 200, or enableAdapter's failure. On success the adapter's routes are enabled.
    Result enable();
    // Always 200. removeRoutes: the adapter's routes go; otherwise an enabled adapter's routes
    // are disabled (gracefully unless disableAdapter failed).
    Result disable(bool removeRoutes);
    // The link failed: the adapter goes to ADAPTER_ERROR and its routes are disabled at once.
    void onError();

    RoutingTableEntryHandle addRoute(const KelvorSerial& serial, const CommAddress& address,
                                     std::uint32_t lifetime, bool buddy);
    Result removeRoute(RoutingTableEntryHandle handle);
    Result removeRoute(const CommAddress& address);
    Result enableRoutes();
    Result disableRoutes();  // graceful
    // Tries a route of this adapter again when it rests after a loss (RoutingTable::retryRoute).
    Result retryRoute(RoutingTableEntryHandle handle);
    Result removeRoutes();

    IBufferPool& getBufferPool();

    void onConnectCompleted(const CommAddress& address, Result result);
    void onDisconnectCompleted(const CommAddress& address, Result result);
    // Passes the buffer over.
    Result onDataReceived(const CommAddress& address, Buffer* buffer);
    void onSendCompleted(Buffer* buffer, Result result);

    void addReference();
    // False when the last reference is gone already (the adapter is being destroyed).
    bool tryAddReference();
    // Destroys the adapter when the last reference goes.
    void releaseReference();

    const Traits& getTraits() const { return *mTraits; }
    AdapterState getState() const { return static_cast<AdapterState>(mState.load()); }
    ICommAdapterContext& getCommunication() { return *mCommunication.load(); }
    // The communication context is going: from now on the adapter reports to no context and
    // its route calls answer as without one.
    void detach() { mCommunication = nullptr; }
    bool isDetached() const { return mCommunication.load() == nullptr; }

    // Link of the communication context's adapter list.
    CommAdapter* getNext() const { return mNext; }
    void setNext(CommAdapter* next) { mNext = next; }

    // Peers rely on the time-outs of each adapter class; only tests shorten them.
    void overrideTimeoutsForTest(std::uint64_t connectTimeoutMs, std::uint64_t handshakeTimeoutMs);

protected:
    // Registers with communication, or with the default context when none is given.
    CommAdapter(const Traits& traits, ICommAdapterContext* communication);

private:
    CommAdapter* mNext = nullptr;
    const Traits* mTraits;
    std::atomic<ICommAdapterContext*> mCommunication;
    std::atomic<std::uint8_t> mReferenceCount{1};
    std::atomic<std::uint8_t> mState{ADAPTER_DISABLED};
    Traits mTestTraits{};
};

}  // namespace lattice
