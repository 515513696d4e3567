#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/NullPointerPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

// The one thread ("IPReceiver") that watches every IP socket of the process and calls the
// socket's owner when data, a connection or an error is pending. Owners must never block it:
// each call handles what one read brings.
class IpReceiver {
public:
    // An owner of one socket.
    class IClient {
    public:
        virtual ~IClient() = default;
        virtual void addTo(LtIpSocketSet& set) = 0;
        virtual void removeFrom(LtIpSocketSet& set) = 0;
        virtual bool checkError(const LtIpSocketSet& set) = 0;
        virtual void error() = 0;
        virtual bool checkData(const LtIpSocketSet& set) = 0;
        virtual bool receive() = 0;
    };

    static constexpr std::uint32_t kSelectPeriodMs = 10;
    static constexpr LtThreadPriority kPriority = 1;

    // Starts the thread; isRunning tells whether that worked.
    explicit IpReceiver(const Config& config);
    // Ends the thread first.
    ~IpReceiver();
    IpReceiver(const IpReceiver&) = delete;
    IpReceiver& operator=(const IpReceiver&) = delete;

    // The process-wide instance; createInstance also takes the bind address of listening
    // sockets from the configuration. False when the thread cannot be started.
    static bool createInstance(const Config& config);
    static void deleteInstance();
    static IpReceiver* getInstance();

    // Registers an owner: false when the pool is full or the owner is registered already.
    // From another thread the request is handed to the receiver thread and answered after it
    // ran; after remove returns, the owner's socket is no longer watched.
    bool add(IClient& client);
    // False when the owner is not registered.
    bool remove(IClient& client);
    // Returns once the thread has ended the pass over the owners it is in, so that no call
    // it began before is still running. A no-op on the receiver thread itself.
    void sync();
    bool addClientDirect(IClient& client);
    bool removeClientDirect(IClient& client);

    bool isRunning() const { return mThread != nullptr; }
    // Ends the thread; owners are then served directly. Waits for a request in flight.
    void stop();
    bool isReceiverThread() const;

private:
    // A pool element; the ticket tells a new registration from an earlier one at the same
    // address.
    struct Slot {
        IClient* client = nullptr;
        std::uint32_t ticket = 0;
    };
    enum RequestKind : std::uint8_t { REQUEST_NONE, REQUEST_ADD, REQUEST_REMOVE, REQUEST_SYNC };

    static void threadEntry(void* argument);
    void run();
    void serveClients();
    void serveRequest();
    bool handOver(RequestKind kind, IClient& client);
    std::uint16_t find(const IClient& client) const;
    bool stillRegistered(std::uint16_t index, const Slot& seen) const;

    NullPointerPoolAllocator mAllocator;
    Pool::TypeAdapter<Slot> mTypeAdapter;
    Pool mClients;
    LtIpSocketSet mSet;
    std::uint32_t mNextTicket = 1;

    // One request in flight at a time, carried to the thread and answered through mDone.
    std::mutex mRequestMutex;
    std::atomic<RequestKind> mRequestKind{REQUEST_NONE};
    IClient* mRequestClient = nullptr;
    bool mRequestAnswer = false;
    LtSemaphore* mDone;
    std::atomic<LtThread*> mThread{nullptr};
};

}  // namespace lattice
