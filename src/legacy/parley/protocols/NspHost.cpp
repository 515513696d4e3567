#include "legacy/parley/protocols/NspHost.h"

#include "core/common/DebugLog.h"
#include "core/common/ThreadReaper.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/protocols/NspProtocol.h"

#include <chrono>
#include <exception>
#include <vector>

namespace Parley {

NspHost::~NspHost() { releasePort(); }

void NspHost::initForPort(std::shared_ptr<IPort> port) {
    if (mPollThread.joinable()) {
        mRunning = false;
        mPollThread.join();
    }
    ProtocolHost::initForPort(port);
    mQueueOverflowed = false;
    if (!port) return;
    if (port->isDataEventingSupported())
        port->setDataAvailableCallback(&NspHost::dataAvailableCallback, this);
    std::shared_ptr<ProtocolBase> top = port;
    while (std::shared_ptr<ProtocolBase> up = top->getUpperLayer()) top = up;
    std::atomic_store(&mNsp, std::dynamic_pointer_cast<NspProtocol>(top));
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "NspHost: initialized for port %p",
                 static_cast<void*>(port.get()));
    mRunning = true;
    mPollThread = std::thread(&NspHost::pollThread, weak_from_this());
    mPollThreadId = mPollThread.get_id();
}

void NspHost::releasePort() {
    mRunning = false;
    const std::shared_ptr<IPort> port = getPort();
    if (port && port->isDataEventingSupported()) {
        port->setDataAvailableCallback(nullptr, nullptr);
        setDataAvailable();
    }
    if (mPollThread.joinable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (mPollThread.get_id() == std::this_thread::get_id()) {
            // The last owner let go while the poll thread held the host: the thread ends by
            // itself, since it finds no host on its next pass.
            Util::ThreadReaper::instance().adopt(std::move(mPollThread));
        } else {
            try {
                mPollThread.join();
            } catch (const std::exception& e) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "NspHost::releasePort: Thread::join() threw exception %s", e.what());
            }
        }
    }
    closeQueues();
    std::atomic_store(&mNsp, std::shared_ptr<NspProtocol>());
    ProtocolHost::releasePort();
}

void NspHost::closeQueues() {
    std::vector<ThreadQ*> queues;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        for (auto& entry : mQueues) {
            ThreadQ& q = *entry.second;
            std::lock_guard<std::mutex> queueGuard(q.queueMutex);
            q.closed = true;
            q.condition.notify_all();
            queues.push_back(&q);
        }
    }
    // Waits for polls in progress to return. Outside the host lock: a poll that is routing
    // takes the host lock to find its handler.
    for (ThreadQ* q : queues) {
        q->pollMutex.lock();
        q->pollMutex.unlock();
    }
}

void NspHost::pollThread(std::weak_ptr<NspHost> host) {
    NspPacket packet;
    for (;;) {
        {
            const std::shared_ptr<NspHost> self = host.lock();
            if (!self) return;
            const PollStep step = self->pollOnce(packet);
            if (step == PollStep::Stop) return;
            if (step == PollStep::PortFailed) {
                // Every waiting thread learns at once that the port is gone.
                std::lock_guard<std::recursive_mutex> guard(self->mMutex);
                for (auto& entry : self->mQueues) {
                    std::lock_guard<std::mutex> queueGuard(entry.second->queueMutex);
                    entry.second->closed = true;
                    entry.second->condition.notify_all();
                }
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

NspHost::PollStep NspHost::pollOnce(NspPacket& packet) {
    if (!mRunning) return PollStep::Stop;
    const std::shared_ptr<IPort> port = getPort();
    if (!port || !port->poll()) return PollStep::PortFailed;
    if (const std::shared_ptr<NspProtocol> nsp = getNspLayer()) {
        while (nsp->getReceivedPacket(packet)) dispatch(packet);
        if (nsp->overflowed()) return PollStep::PortFailed;
    }
    if (mQueueOverflowed) return PollStep::PortFailed;
    if (port->isDataEventingSupported()) {
        std::unique_lock<std::mutex> lock(mDataMutex);
        mDataCondition.wait(lock, [this] { return mDataAvailable || !mRunning; });
        mDataAvailable = false;
    }
    return mRunning ? PollStep::Continue : PollStep::Stop;
}

void NspHost::dispatch(NspPacket& packet) {
    mActivityTimer.restart();
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const std::shared_ptr<NspProtocol> nsp = getNspLayer();
    const uint16_t connectionId = nsp ? nsp->getConnectionId() : 0;

    const auto request = mRequestHandlers.find(packet.id);
    if (request != mRequestHandlers.end() && packet.connectionId == connectionId) {
        // A host being destroyed has no owner left to hand to a handler.
        const std::shared_ptr<NspHost> self = weak_from_this().lock();
        if (!self) return;
        if (request->second.function(request->second.context, packet, self)) return;
    }

    const auto response = mHandlers.find(packet.id);
    if (response == mHandlers.end()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspHost::pollThread: Cannot find handler for packet with id %d, subid %d",
                     packet.id, packet.subId);
        return;
    }
    // A query answers before the connection id is known, so it is never filtered.
    if (nsp && connectionId != 0 && packet.id != NSP_MSG_ID_QUERY &&
        packet.connectionId != connectionId) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspHost: Connection is not ours, ignoring");
        return;
    }
    ThreadQ& q = getThreadQ(response->second.threadId);
    std::lock_guard<std::mutex> queueGuard(q.queueMutex);
    if (q.queue.size() >= kMaxThreadQueuePackets) {
        // Its thread does not poll as fast as the device sends: the port fails rather than
        // the queue growing or losing packets that a task waits for.
        if (!mQueueOverflowed.exchange(true)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspHost: %u packets for id %d wait unpolled, the port fails",
                         static_cast<unsigned>(q.queue.size()), packet.id);
        }
        return;
    }
    q.queue.push_back(packet);
    q.condition.notify_all();
}

int NspHost::poll(unsigned timeout) {
    ThreadQ& q = getThreadQ(std::this_thread::get_id());
    std::lock_guard<std::mutex> pollGuard(q.pollMutex);
    std::unique_lock<std::mutex> lock(q.queueMutex);
    if (q.closed) return -3;
    if (q.queue.empty()) {
        // The steady clock: a change of the wall clock neither cuts nor stretches the wait.
        const auto start = std::chrono::steady_clock::now();
        const auto wait = std::chrono::milliseconds(timeout);
        q.condition.wait_until(lock, start + wait, [&q] { return !q.queue.empty() || q.closed; });
        if (std::chrono::steady_clock::now() - start >= wait || q.queue.empty())
            return q.closed ? -3 : 0;
    }
    while (!q.queue.empty()) {
        NspPacket packet = q.queue.front();
        q.queue.pop_front();
        lock.unlock();
        const std::shared_ptr<NspProtocol> nsp = getNspLayer();
        if (!nsp || !nsp->discardRxPacket(packet.packetNumber)) routePacket(packet);
        lock.lock();
    }
    return q.closed ? -3 : 0;
}

bool NspHost::routePacket(NspPacket& packet) {
    NspPacketHandler handler;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        const auto found = mHandlers.find(packet.id);
        if (found == mHandlers.end()) {
            ____debugOut(
                LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                "NspHost::routePacket: Cannot find handler for packet with id %d, subid %d",
                packet.id, packet.subId);
            return false;
        }
        handler = found->second;
    }
    const std::shared_ptr<NspHost> self = weak_from_this().lock();
    if (!self) return false;
    return handler.function(handler.context, packet, self);
}

void NspHost::setDataAvailable() {
    std::lock_guard<std::mutex> guard(mDataMutex);
    mDataAvailable = true;
    mDataCondition.notify_all();
}

void NspHost::dataAvailableCallback(void* context) {
    static_cast<NspHost*>(context)->setDataAvailable();
}

void NspHost::addHandler(uint8_t id, HandlerFunction function, void* context) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    const auto held = mHandlers.find(id);
    if (held != mHandlers.end() && (held->second.threadId == self || self == mPollThreadId)) return;
    std::deque<uint64_t>& waiting = mWaiting[id];
    if (held != mHandlers.end() || !waiting.empty()) {
        // The waiter's queue exists from now on, so a close while it waits closes it too and
        // its first poll fails at once rather than waiting out its time-out.
        getThreadQ(self);
        const uint64_t ticket = mNextTicket++;
        waiting.push_back(ticket);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspHost: id %d is in use by another task, waiting for it to end", id);
        mHandlerFreed.wait(lock, [&] { return waiting.front() == ticket && !mHandlers.count(id); });
        waiting.pop_front();
    }
    mHandlers.emplace(id, NspPacketHandler{std::move(function), context, self});
}

void NspHost::removeHandler(uint8_t id) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const auto found = mHandlers.find(id);
    if (found == mHandlers.end() || found->second.threadId != self) return;
    mHandlers.erase(found);
    mHandlerFreed.notify_all();
    for (const auto& entry : mHandlers) {
        if (entry.second.threadId == self) return;
    }
    // Thread ids come again once a thread has ended: what is left in this thread's queue
    // must not reach a later thread of the same id. The queue itself stays, as a poll on
    // this thread may be routing from it right now.
    const auto queue = mQueues.find(self);
    if (queue == mQueues.end()) return;
    std::lock_guard<std::mutex> queueGuard(queue->second->queueMutex);
    queue->second->queue.clear();
}

bool NspHost::hasHandler(uint8_t id) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mHandlers.count(id) != 0;
}

void NspHost::addRequestHandler(uint8_t id, HandlerFunction function, void* context) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mRequestHandlers.emplace(
        id, NspPacketHandler{std::move(function), context, std::this_thread::get_id()});
}

void NspHost::removeRequestHandler(uint8_t id) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mRequestHandlers.erase(id);
}

uint16_t NspHost::getConnectionId() const {
    const std::shared_ptr<NspProtocol> nsp = getNspLayer();
    return nsp ? nsp->getConnectionId() : 0;
}

void NspHost::setConnectionId(uint16_t id) {
    if (const std::shared_ptr<NspProtocol> nsp = getNspLayer()) nsp->setConnectionId(id);
}

NspHost::ThreadQ& NspHost::getThreadQ(std::thread::id thread) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    std::unique_ptr<ThreadQ>& q = mQueues[thread];
    if (!q) q = std::make_unique<ThreadQ>();
    return *q;
}

}  // namespace Parley
