/*
 * Keeps a transport adapter, its state and its routes in step. The adapter registers with a
 * communication context on construction; enable() and disable() run the transport's own
 * enableAdapter() and disableAdapter() first and touch the routes afterwards. Connect, data and
 * send callbacks are passed on to the same context. Lifetime is an atomic reference count, and the
 * last release deletes the adapter.
 */
#include "lattice/middleware/CommAdapter.h"

#include <memory>

#include "lattice/middleware/CommAdapterContext.h"

namespace lattice {

namespace {
constexpr Result kOk = 200;
constexpr Result kNoRoom = 507;

std::atomic<ICommAdapterContext*> sDefaultContext{nullptr};
}  // namespace

ICommAdapterContext* ICommAdapterContext::getDefault() { return sDefaultContext.load(); }

void ICommAdapterContext::setDefault(ICommAdapterContext* context) { sDefaultContext = context; }

// Stores the address of traits, so the caller's object must outlive the adapter. A null
// communication picks the default context of this moment; a later setDefault() does not move the
// adapter.
CommAdapter::CommAdapter(const Traits& traits, ICommAdapterContext* communication)
    : mTraits(&traits),
      mCommunication(communication != nullptr ? communication : ICommAdapterContext::getDefault()) {
    if (mCommunication != nullptr) {
        mCommunication->registerAdapter(*this);
    }
}

CommAdapter::~CommAdapter() {
    if (mCommunication != nullptr) {
        mCommunication->unregisterAdapter(*this);
    }
}

// The address is parsed first, so a text that fails to parse adds no route and its parse result is
// returned unchanged. A null serialText leaves the serial as default-constructed.
Result CommAdapter::addRoute(const char* addressText, const char* serialText,
                             std::uint32_t lifetime, bool buddy, RoutingTableEntryHandle& handle) {
    CommAddress address;
    Result result = parseAddress(addressText, address);
    if (result != kOk) {
        return result;
    }
    KelvorSerial serial;
    if (serialText != nullptr) {
        serial.reset(serialText);
    }
    handle = addRoute(serial, address, lifetime, buddy);
    return handle.isValid() ? kOk : kNoRoom;
}

RoutingTableEntryHandle CommAdapter::addRoute(const KelvorSerial& serial,
                                              const CommAddress& address, std::uint32_t lifetime,
                                              bool buddy) {
    if (mCommunication == nullptr) {
        return RoutingTableEntryHandle::Invalid;
    }
    return mCommunication->addRoute(serial, this, address, lifetime, buddy);
}

Result CommAdapter::enable() {
    if (getState() == ADAPTER_ENABLED) {
        return kOk;
    }
    Result result = enableAdapter();
    if (result != kOk) {
        return result;
    }
    // Reached only after enableAdapter() succeeded; a failure leaves state and routes as they
    // were.
    mState = ADAPTER_ENABLED;
    if (mCommunication != nullptr) {
        mCommunication->enableRoutes(this);
        mCommunication->wakeStateMachine();
    }
    return kOk;
}

// Answers kOk even when disableAdapter() fails; that failure shows only as ADAPTER_ERROR in the
// state. Removal of routes happens whether or not the adapter was enabled, while disabling them
// happens only on leaving the enabled state.
Result CommAdapter::disable(bool removeRoutes) {
    bool wasEnabled = getState() == ADAPTER_ENABLED;
    if (wasEnabled) {
        mState = disableAdapter() == kOk ? ADAPTER_DISABLED : ADAPTER_ERROR;
    }
    if (mCommunication == nullptr) {
        return kOk;
    }
    if (removeRoutes) {
        mCommunication->removeRoutes(this);
    } else if (wasEnabled) {
        mCommunication->disableRoutes(this, getState() == ADAPTER_DISABLED);
    }
    return kOk;
}

void CommAdapter::onError() {
    if (getState() == ADAPTER_ENABLED) {
        disableAdapter();
        mState = ADAPTER_ERROR;
        if (mCommunication != nullptr) {
            mCommunication->disableRoutes(this, false);
        }
        return;
    }
    mState = ADAPTER_ERROR;
}

Result CommAdapter::removeRoute(RoutingTableEntryHandle handle) {
    return mCommunication != nullptr ? mCommunication->removeRoute(handle, this) : 404;
}

Result CommAdapter::removeRoute(const CommAddress& address) {
    return mCommunication != nullptr ? mCommunication->removeRoute(address, this) : 404;
}

Result CommAdapter::enableRoutes() {
    return mCommunication != nullptr ? mCommunication->enableRoutes(this) : 404;
}

Result CommAdapter::disableRoutes() {
    return mCommunication != nullptr ? mCommunication->disableRoutes(this, true) : 404;
}

Result CommAdapter::removeRoutes() {
    return mCommunication != nullptr ? mCommunication->removeRoutes(this) : 404;
}

IBufferPool& CommAdapter::getBufferPool() { return mCommunication->getBufferPool(); }

void CommAdapter::onConnectCompleted(const CommAddress& address, Result result) {
    if (mCommunication != nullptr) {
        mCommunication->onConnectCompleted(*this, address, result);
    }
}

void CommAdapter::onDisconnectCompleted(const CommAddress& address, Result result) {
    if (mCommunication != nullptr) {
        mCommunication->onDisconnectCompleted(*this, address, result);
    }
}

// Needs an adapter that has a context, since the call goes straight through mCommunication.
Result CommAdapter::onDataReceived(const CommAddress& address, Buffer* buffer) {
    return mCommunication->onDataReceived(*this, address, buffer);
}

void CommAdapter::onSendCompleted(Buffer* buffer, Result result) {
    mCommunication->onSendCompleted(buffer, result);
}

void CommAdapter::addReference() { ++mReferenceCount; }

// Takes a reference only while at least one is still held, so an adapter on its way to deletion is
// not revived. A failed exchange reloads count: if it was 1 and another thread releases first,
// count becomes 0, the loop ends and the answer is false.
bool CommAdapter::tryAddReference() {
    std::uint8_t count = mReferenceCount.load();
    while (count != 0) {
        if (mReferenceCount.compare_exchange_weak(count, static_cast<std::uint8_t>(count + 1))) {
            return true;
        }
    }
    return false;
}

void CommAdapter::releaseReference() {
    // fetch_sub() returns the value before the subtraction, so 1 means this was the last
    // reference. The adapter must therefore live on the heap, and a caller must not touch it after
    // giving up its reference.
    if (mReferenceCount.fetch_sub(1) == 1) {
        std::unique_ptr<CommAdapter> owned(this);
    }
}

void CommAdapter::overrideTimeoutsForTest(std::uint64_t connectTimeoutMs,
                                          std::uint64_t handshakeTimeoutMs) {
    // Works on a private copy, so the traits object shared with other adapters stays unchanged and
    // the remaining fields keep their values.
    mTestTraits = *mTraits;
    mTestTraits.connectTimeoutMs = connectTimeoutMs;
    mTestTraits.handshakeTimeoutMs = handshakeTimeoutMs;
    mTraits = &mTestTraits;
}

}  // namespace lattice
