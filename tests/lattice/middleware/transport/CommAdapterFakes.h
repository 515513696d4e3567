/*
 * Gives tests a context that keeps a real routing table, adapter list and buffer pool, and an
 * adapter whose operations answer at once with preset results. The context's calls on the table
 * and the list pass through one recursive mutex, the same one the table was built with, while
 * received frames have a lock of their own. A received buffer is copied into a frame and then
 * freed, and a test waits on the frames.
 */
#pragma once

// A communication context and an adapter that record what they are asked, for the adapter and
// routing-table tests.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/CommAdapterContext.h"
#include "lattice/middleware/transport/CommAdapterList.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {

class FakeCommContext : public ICommAdapterContext {
public:
    struct Frame {
        CommAdapter* adapter;
        CommAddress address;
        std::vector<std::uint8_t> bytes;
    };

    explicit FakeCommContext(Config::PoolSize tableSize = 64)
        : mMutex(LtRecursiveMutexCreate()), mPool(Config{}), mTable(*mMutex, tableSize) {}
    ~FakeCommContext() override {
        // The table is emptied while its mutex still exists; the member itself is destroyed only
        // after this body.
        mTable.clear();
        LtRecursiveMutexDelete(mMutex);
    }

    void registerAdapter(CommAdapter& adapter) override {
        Guard g(mMutex);
        mAdapters.registerAdapter(adapter);
    }
    void unregisterAdapter(CommAdapter& adapter) override {
        Guard g(mMutex);
        mAdapters.unregisterAdapter(adapter);
    }
    RoutingTableEntryHandle addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                     const CommAddress& address, std::uint32_t lifetime,
                                     bool buddy) override {
        Guard g(mMutex);
        RoutingTableEntry* entry = mTable.addRoute(serial, adapter, address, lifetime, buddy);
        return entry != nullptr ? entry->getHandle() : RoutingTableEntryHandle::Invalid;
    }
    Result removeRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) override {
        Guard g(mMutex);
        // Lookup and removal happen under one lock, so no other caller of these methods can change
        // the entry in between.
        return mTable.removeRoute(mTable.getEntry(handle), adapter);
    }
    Result removeRoute(const CommAddress& address, CommAdapter* adapter) override {
        Guard g(mMutex);
        return mTable.removeRoute(mTable.getEntry(adapter, address), adapter);
    }
    Result removeRoutes(CommAdapter* adapter) override {
        Guard g(mMutex);
        return mTable.removeRoutes(adapter);
    }
    Result enableRoutes(CommAdapter* adapter) override {
        Guard g(mMutex);
        return mTable.enableRoutes(adapter);
    }
    Result disableRoutes(CommAdapter* adapter, bool graceful) override {
        Guard g(mMutex);
        return mTable.disableRoutes(adapter, graceful);
    }
    Result retryRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) override {
        Guard g(mMutex);
        // Counted before the table is asked, so a retry that it turns down counts too.
        ++mRetries;
        return mTable.retryRoute(mTable.getEntry(handle), adapter);
    }
    // How often a route was asked to be tried again.
    int retries() const { return mRetries.load(); }
    void wakeStateMachine() override { ++mWakes; }
    IBufferPool& getBufferPool() override { return mPool; }
    void onConnectCompleted(CommAdapter&, const CommAddress&, Result) override {}
    void onDisconnectCompleted(CommAdapter&, const CommAddress&, Result) override {}
    Result onDataReceived(CommAdapter& adapter, const CommAddress& address,
                          Buffer* buffer) override {
        {
            std::lock_guard<std::mutex> lock(mFramesMutex);
            // The bytes have to be copied before the free below, after which the buffer belongs to
            // the pool again. The inner block releases the frame lock before the waiters are
            // woken, so they can take it at once.
            const std::uint8_t* data = buffer->getPayload();
            mFrames.push_back(
                Frame{&adapter, address, std::vector<std::uint8_t>(data, data + buffer->mLength)});
        }
        mPool.free(buffer);
        mFramesChanged.notify_all();
        return 200;
    }
    // The buffer returns to the pool whatever the result, so the sender must not touch it after
    // this call.
    void onSendCompleted(Buffer* buffer, Result) override { mPool.free(buffer); }

    // Waits at most timeoutMs for at least count frames; answers a copy of them.
    std::vector<Frame> waitForFrames(std::size_t count, int timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(mFramesMutex);
        // Frames are never removed, so count is the total since construction. After a timeout the
        // copy may hold fewer, which the caller has to check.
        mFramesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return mFrames.size() >= count; });
        return mFrames;
    }

    // The references come without a lock; a test that shares them with another thread takes
    // mutex() first, and as it is recursive the same thread may still call the methods above.
    RoutingTable& table() { return mTable; }
    CommAdapterList& adapters() { return mAdapters; }
    LtRecursiveMutex& mutex() { return *mMutex; }
    int wakes() const { return mWakes; }

private:
    struct Guard {
        explicit Guard(LtRecursiveMutex* m) : mutex(m) { LtRecursiveMutexLock(mutex); }
        ~Guard() { LtRecursiveMutexUnlock(mutex); }
        LtRecursiveMutex* mutex;
    };

    // Must stay declared ahead of mTable: members are initialised in this order, and the table's
    // constructor is given *mMutex.
    LtRecursiveMutex* mMutex;
    BufferPool mPool;
    RoutingTable mTable;
    CommAdapterList mAdapters;
    int mWakes = 0;
    std::atomic<int> mRetries{0};
    std::mutex mFramesMutex;
    std::condition_variable mFramesChanged;
    std::vector<Frame> mFrames;
};

// An adapter whose link always works; its address is the first byte of the text.
class FakeAdapter final : public CommAdapter {
public:
    static constexpr Traits kInitiatorTraits{1000, 1000, Traits::kInitiator, 0, "Fake"};
    static constexpr Traits kPassiveTraits{1000, 1000, 0, 0, "Fake"};

    FakeAdapter(ICommAdapterContext& context, const Traits& traits = kInitiatorTraits)
        : CommAdapter(traits, &context) {}

    Result parseAddress(const char* text, CommAddress& address) override {
        if (text == nullptr || text[0] == '\0') {
            return 400;
        }
        // Starting from NULL_ADDRESS makes texts with the same first character give the same
        // address: "A" and "Abc" both set the first byte to 65 and leave the rest alone.
        address = NULL_ADDRESS;
        address.mData[0] = static_cast<std::uint8_t>(text[0]);
        return 200;
    }
    Result formatAddress(const CommAddress& address, std::size_t size, char* buffer) override {
        if (size < 2) {
            return 400;
        }
        buffer[0] = static_cast<char>(address.mData[0]);
        buffer[1] = '\0';
        return 200;
    }
    // Success is reported without any callback to the context, and send() neither keeps nor frees
    // its buffer.
    Result connect(const CommAddress&) override { return 200; }
    Result cancelConnect(const CommAddress&, Result) override { return 400; }
    Result disconnect(const CommAddress&) override { return 200; }
    Result send(const CommAddress&, Buffer*) override { return 200; }
    Result cancelSend(Buffer*, Result) override { return 501; }
    Result enableAdapter() override { return mEnableResult; }
    Result disableAdapter() override { return mDisableResult; }

    // Public so that a test can make enabling or disabling fail.
    Result mEnableResult = 200;
    Result mDisableResult = 200;
};

inline CommAddress addressOf(std::uint8_t first) {
    CommAddress address;
    address.mData[0] = first;
    return address;
}

}  // namespace lattice::test
