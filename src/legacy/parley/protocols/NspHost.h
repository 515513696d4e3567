#pragma once

#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/protocols/NspPacket.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Parley {

class NspProtocol;

// The host of an NSP stack. Its poll thread reads the port and hands each packet on: device
// requests to request handlers, which run on the poll thread, and responses into the queue of
// the thread that registered for them, where that thread's poll runs the handler.
class NspHost : public ProtocolHost, public std::enable_shared_from_this<NspHost> {
public:
    // For a request handler true means the packet is consumed; a response handler's result
    // is not used.
    using HandlerFunction =
        std::function<bool(void* context, NspPacket& packet, std::shared_ptr<NspHost> host)>;

    struct NspPacketHandler {
        HandlerFunction function;
        void* context = nullptr;
        std::thread::id threadId;
    };

    struct ThreadQ {
        std::deque<NspPacket> queue;
        std::mutex queueMutex;
        std::mutex pollMutex;  // serialises the polls of this queue
        std::condition_variable condition;
        bool closed = false;
    };

    // The packets one thread's queue holds at most; one more fails the port.
    static constexpr std::size_t kMaxThreadQueuePackets = 1024;

    NspHost() = default;
    // The activity timer reads `clock`; tests pass one that moves only when told.
    explicit NspHost(Timer::Clock clock) : ProtocolHost(std::move(clock)) {}
    ~NspHost() override;

    // Binds the host to the port and starts the poll thread.
    void initForPort(std::shared_ptr<IPort> port) override;
    // Stops the poll thread, closes every thread queue, drops the NSP layer and the port.
    void releasePort() override;
    // Waits up to `timeout` ms for this thread's packets and routes them; 0, or -3 when the
    // thread's queue is closed.
    virtual int poll(unsigned timeout);
    // Calls the response handler of the packet's id on this thread.
    virtual bool routePacket(NspPacket& packet);
    virtual void setDataAvailable();
    static void dataAvailableCallback(void* context);

    // One task per id at a time. Answers are routed by id alone, so a registration for an id
    // that another thread's task holds waits until that task has removed it, in the order the
    // registrations came; the waiting task's own answers would otherwise go to the other
    // thread. A second registration on the thread that holds the id, or on the poll thread,
    // which must never wait for a task, leaves the first in place.
    void addHandler(uint8_t id, HandlerFunction function, void* context);
    // Only the thread that registered the id's handler removes it, so a task ending on one
    // thread never unregisters another thread's task that is still waiting.
    void removeHandler(uint8_t id);
    // Whether some thread's task waits for responses of this id now.
    bool hasHandler(uint8_t id);
    void addRequestHandler(uint8_t id, HandlerFunction function, void* context);
    // Drivers remove request handlers from any thread.
    void removeRequestHandler(uint8_t id);

    uint16_t getConnectionId() const;
    void setConnectionId(uint16_t id);
    std::shared_ptr<NspProtocol> getNspLayer() const { return std::atomic_load(&mNsp); }
    ThreadQ& getThreadQ(std::thread::id thread);
    // Closes every thread's queue: a poll in progress and every later poll of these threads
    // answers -3 at once. Returns when no poll is in progress. A task waiting for its turn at
    // an id gets it when the holder's poll has failed and the holder has ended, and fails at
    // its own first poll.
    void closeQueues();

private:
    // The poll thread holds the host only while it works on it, so the host may be
    // destroyed between two passes and the thread then ends without touching it.
    static void pollThread(std::weak_ptr<NspHost> host);
    enum class PollStep { Continue, Stop, PortFailed };
    PollStep pollOnce(NspPacket& packet);
    void dispatch(NspPacket& packet);

    std::shared_ptr<NspProtocol> mNsp;
    std::map<uint8_t, NspPacketHandler> mHandlers;
    std::map<uint8_t, NspPacketHandler> mRequestHandlers;
    std::map<std::thread::id, std::unique_ptr<ThreadQ>> mQueues;
    std::recursive_mutex mMutex;  // guards the three maps and the waiting registrations
    // Signalled under mMutex when a response handler is removed.
    std::condition_variable_any mHandlerFreed;
    // The registrations waiting for each id, by ticket, oldest first.
    std::map<uint8_t, std::deque<uint64_t>> mWaiting;
    uint64_t mNextTicket = 0;
    std::thread mPollThread;
    std::atomic<std::thread::id> mPollThreadId{};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mQueueOverflowed{false};
    std::mutex mDataMutex;
    std::condition_variable mDataCondition;
    bool mDataAvailable = false;
};

}  // namespace Parley
