/*
 * Runs one thread that selects over the socket set and calls the registered clients whose sockets
 * are ready. add, remove and sync from other threads post a single request under mRequestMutex and
 * wait on mDone; the thread answers it between two passes, so clients are not registered or
 * removed in this way in the middle of one. Once stop has cleared mThread, add and remove do their
 * work in the calling thread instead.
 */
#include "lattice/middleware/transport/IpReceiver.h"

#include <memory>
#include <vector>

#include "lattice/middleware/transport/Communication.h"

namespace lattice {

namespace {
std::unique_ptr<IpReceiver> sOwned;
// Read by every thread, the receiver's own among them, while the owner is changed.
std::atomic<IpReceiver*> sInstance{nullptr};
}  // namespace

// The semaphore starts at 0, so a requester blocks until the thread has answered. Without a
// semaphore no thread is started, and isRunning then reports false.
IpReceiver::IpReceiver(const Config& config)
    : mClients("IP socks", config.mIpConnectionPoolSize, mAllocator, mTypeAdapter),
      mDone(LtSemaphoreCreate(0, 1)) {
    if (mDone != nullptr) {
        mThread = LtThreadCreate("IPReceiver", config.mIpReceiverStackDepth, kPriority,
                                 &IpReceiver::threadEntry, this);
    }
}

IpReceiver::~IpReceiver() {
    stop();
    LtSemaphoreDelete(mDone);
}

void IpReceiver::stop() {
    LtThread* thread = nullptr;
    {
        // A request in flight is answered first; later ones are served directly.
        std::lock_guard<std::mutex> lock(mRequestMutex);
        // The exchange hands the thread to one caller only; a second stop gets null. The delete
        // comes after the lock is released because a client called in the thread's last pass may
        // still use add or remove, which now go through handOver and need this mutex.
        thread = mThread.exchange(nullptr);
    }
    LtThreadDelete(thread);
}

bool IpReceiver::createInstance(const Config& config) {
    Communication::setBindAddress(config.mBindAddress);
    deleteInstance();
    sOwned = std::make_unique<IpReceiver>(config);
    sInstance.store(sOwned.get());
    // After a failed start the instance stays installed without a thread, and add and remove are
    // served directly.
    return sOwned->isRunning();
}

void IpReceiver::deleteInstance() {
    // The thread reaches the instance through getInstance while it closes a socket: it ends
    // before the instance is let go.
    if (sOwned) sOwned->stop();
    sInstance.store(nullptr);
    sOwned.reset();
}

IpReceiver* IpReceiver::getInstance() { return sInstance.load(); }

bool IpReceiver::isReceiverThread() const {
    return mThread != nullptr && LtThreadGetCurrent() == mThread;
}

void IpReceiver::threadEntry(void* argument) { static_cast<IpReceiver*>(argument)->run(); }

void IpReceiver::run() {
    while (!LtThreadIsCurrentThreadTerminating()) {
        if (mSet.select(kSelectPeriodMs) > 0) {
            serveClients();
        }
        // Runs after each select, ready sockets or not, so a request does not depend on network
        // traffic to be answered.
        serveRequest();
    }
}

void IpReceiver::serveClients() {
    // Owners may register, unregister or destroy themselves (and others) while called, so the
    // pass walks a copy and skips whatever is no longer registered as it was.
    std::vector<std::pair<std::uint16_t, Slot>> clients;
    clients.reserve(mClients.getCapacity());
    for (std::uint16_t i = 0; i < mClients.getCapacity(); ++i) {
        if (mClients.isAllocated(i)) {
            clients.emplace_back(i, *mClients.get<Slot>(i));
        }
    }
    for (const auto& [index, slot] : clients) {
        // An earlier client's call in this pass may have removed this one. If a new owner was
        // registered in the same slot at the same address, its ticket differs, say 8 instead of 7,
        // and it waits for the next pass.
        if (!stillRegistered(index, slot)) {
            continue;
        }
        if (slot.client->checkError(mSet)) {
            slot.client->error();
            // error may have unregistered or destroyed the client, so its pointer must not be used
            // again before this test.
            if (!stillRegistered(index, slot)) {
                continue;
            }
        }
        if (slot.client->checkData(mSet)) {
            slot.client->receive();
        }
    }
}

bool IpReceiver::stillRegistered(std::uint16_t index, const Slot& seen) const {
    if (!mClients.isAllocated(index)) {
        return false;
    }
    const Slot* slot = static_cast<const Slot*>(mClients.getElement(index));
    return slot->client == seen.client && slot->ticket == seen.ticket;
}

void IpReceiver::serveRequest() {
    // The acquire pairs with the release store in handOver, which makes mRequestClient visible
    // along with the kind. A sync request needs no work: reaching this point between passes is its
    // answer.
    RequestKind kind = mRequestKind.load(std::memory_order_acquire);
    if (kind == REQUEST_NONE) {
        return;
    }
    if (kind == REQUEST_ADD) {
        mRequestAnswer = addClientDirect(*mRequestClient);
    } else if (kind == REQUEST_REMOVE) {
        mRequestAnswer = removeClientDirect(*mRequestClient);
    }
    // The kind is cleared before the waiter is woken. In the other order, the next requester could
    // post its kind first and have it wiped out here, then wait for an answer that never comes.
    mRequestKind.store(REQUEST_NONE, std::memory_order_release);
    LtSemaphoreRelease(mDone);
}

void IpReceiver::sync() {
    // The receiver thread would otherwise wait for an answer that only it can give.
    if (isReceiverThread()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mRequestMutex);
    if (mThread == nullptr) {
        return;
    }
    mRequestKind.store(REQUEST_SYNC, std::memory_order_release);
    LtSemaphoreWait(mDone);
}

bool IpReceiver::handOver(RequestKind kind, IClient& client) {
    std::lock_guard<std::mutex> lock(mRequestMutex);
    if (mThread == nullptr) {
        return kind == REQUEST_ADD ? addClientDirect(client) : removeClientDirect(client);
    }
    mRequestClient = &client;
    mRequestKind.store(kind, std::memory_order_release);
    // The mutex stays held during the wait, so no other request can overwrite mRequestClient or
    // the answer before it is read.
    LtSemaphoreWait(mDone);
    return mRequestAnswer;
}

bool IpReceiver::add(IClient& client) {
    return isReceiverThread() ? addClientDirect(client) : handOver(REQUEST_ADD, client);
}

bool IpReceiver::remove(IClient& client) {
    return isReceiverThread() ? removeClientDirect(client) : handOver(REQUEST_REMOVE, client);
}

std::uint16_t IpReceiver::find(const IClient& client) const {
    for (std::uint16_t i = 0; i < mClients.getCapacity(); ++i) {
        if (mClients.isAllocated(i) &&
            static_cast<const Slot*>(mClients.getElement(i))->client == &client) {
            return i;
        }
    }
    return Pool::kNoIndex;
}

bool IpReceiver::addClientDirect(IClient& client) {
    if (find(client) != Pool::kNoIndex) {
        return false;
    }
    Slot slot{&client, mNextTicket++};
    // The pool slot is taken before the socket joins the set, so a full pool leaves the set
    // unchanged.
    if (mClients.add(&slot, 0) == Pool::kNoIndex) {
        return false;
    }
    client.addTo(mSet);
    return true;
}

bool IpReceiver::removeClientDirect(IClient& client) {
    std::uint16_t index = find(client);
    if (index == Pool::kNoIndex) {
        return false;
    }
    client.removeFrom(mSet);
    mClients.deallocate(index);
    return true;
}

}  // namespace lattice
