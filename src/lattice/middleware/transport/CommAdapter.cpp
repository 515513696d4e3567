/*
 * Connects a link adapter to its communication context: route calls go down to the context, and
 * link events and received data are reported to it. The context pointer is atomic and can be
 * cleared by detach, so methods load it once into a local and test that copy. Without a context,
 * route calls fail with a result or an invalid handle and completions are dropped. The file also
 * keeps the enabled, disabled and error states in step with the routes, and ends the adapter's
 * life with its last reference.
 */
#include "lattice/middleware/transport/CommAdapter.h"

#include <memory>

#include "lattice/middleware/pool/BufferPool.h"
#include "lattice/middleware/transport/CommAdapterContext.h"

namespace lattice {

namespace {

std::atomic<ICommAdapterContext*> sDefaultContext{nullptr};

// What a detached adapter receives into: nothing, so that its link drops what arrives.
class NoBufferPool final : public IBufferPool {
public:
    Buffer* allocate(PoolType, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return nullptr;
    }
    // Has nothing to release, since allocate never hands out a buffer.
    void free(Buffer*) override {}
};
}  // namespace

ICommAdapterContext* ICommAdapterContext::getDefault() { return sDefaultContext.load(); }

void ICommAdapterContext::setDefault(ICommAdapterContext* context) { sDefaultContext = context; }

CommAdapter::CommAdapter(const Traits& traits, ICommAdapterContext* communication)
    : mTraits(&traits),
      mCommunication(communication != nullptr ? communication : ICommAdapterContext::getDefault()) {
    // The context gets to know the adapter before the derived constructor has run, so
    // registerAdapter must not call its virtual methods. The same holds for unregisterAdapter in
    // the destructor, when the derived part is already gone. With neither an argument nor a
    // default, the adapter starts out detached.
    if (ICommAdapterContext* context = mCommunication.load()) {
        context->registerAdapter(*this);
    }
}

CommAdapter::~CommAdapter() {
    if (ICommAdapterContext* communication = mCommunication.load()) {
        communication->unregisterAdapter(*this);
    }
}

// A parse failure leaves handle untouched. An adapter without a context also ends in kNoRoom,
// because the inner addRoute then gives an invalid handle.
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
    ICommAdapterContext* communication = mCommunication.load();
    if (communication == nullptr) {
        return RoutingTableEntryHandle::Invalid;
    }
    return communication->addRoute(serial, this, address, lifetime, buddy);
}

Result CommAdapter::enable() {
    if (getState() == ADAPTER_ENABLED) {
        return kOk;
    }
    // On failure the state stays as it was, so an adapter in ADAPTER_ERROR remains there and may
    // be enabled again later.
    Result result = enableAdapter();
    if (result != kOk) {
        return result;
    }
    // The state changes before the routes are enabled, so whoever looks at the adapter during
    // enableRoutes already finds it enabled.
    mState = ADAPTER_ENABLED;
    if (ICommAdapterContext* communication = mCommunication.load()) {
        communication->enableRoutes(this);
        communication->wakeStateMachine();
    }
    return kOk;
}

Result CommAdapter::disable(bool removeRoutes) {
    // Remembered before the state changes, as the choice below depends on it: removing routes
    // works in every state, but disabling them happens only on the way out of ADAPTER_ENABLED.
    bool wasEnabled = getState() == ADAPTER_ENABLED;
    if (wasEnabled) {
        // A failure of disableAdapter shows only in the state, not in the result. It also turns
        // the flag passed to disableRoutes to false, which makes the disabling ungraceful.
        mState = disableAdapter() == kOk ? ADAPTER_DISABLED : ADAPTER_ERROR;
    }
    ICommAdapterContext* communication = mCommunication.load();
    if (communication == nullptr) {
        return kOk;
    }
    if (removeRoutes) {
        communication->removeRoutes(this);
    } else if (wasEnabled) {
        communication->disableRoutes(this, getState() == ADAPTER_DISABLED);
    }
    return kOk;
}

void CommAdapter::onError() {
    if (getState() == ADAPTER_ENABLED) {
        // The result does not matter, as the state becomes ADAPTER_ERROR either way. A second
        // error finds the adapter no longer enabled and does not disable link or routes again.
        disableAdapter();
        mState = ADAPTER_ERROR;
        if (ICommAdapterContext* communication = mCommunication.load()) {
            communication->disableRoutes(this, false);
        }
        return;
    }
    mState = ADAPTER_ERROR;
}

Result CommAdapter::removeRoute(RoutingTableEntryHandle handle) {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->removeRoute(handle, this) : kNotFound;
}

Result CommAdapter::removeRoute(const CommAddress& address) {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->removeRoute(address, this) : kNotFound;
}

Result CommAdapter::enableRoutes() {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->enableRoutes(this) : kNotFound;
}

Result CommAdapter::disableRoutes() {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->disableRoutes(this, true) : kNotFound;
}

Result CommAdapter::retryRoute(RoutingTableEntryHandle handle) {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->retryRoute(handle, this) : kNotFound;
}

Result CommAdapter::removeRoutes() {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->removeRoutes(this) : kNotFound;
}

IBufferPool& CommAdapter::getBufferPool() {
    // Shared by all adapters and kept until the program exits, so the returned reference does not
    // depend on the adapter's life.
    static NoBufferPool none;
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->getBufferPool() : none;
}

void CommAdapter::onConnectCompleted(const CommAddress& address, Result result) {
    if (ICommAdapterContext* communication = mCommunication.load()) {
        communication->onConnectCompleted(*this, address, result);
    }
}

void CommAdapter::onDisconnectCompleted(const CommAddress& address, Result result) {
    if (ICommAdapterContext* communication = mCommunication.load()) {
        communication->onDisconnectCompleted(*this, address, result);
    }
}

// Without a context the buffer's pool may be gone too, so it is left alone.
Result CommAdapter::onDataReceived(const CommAddress& address, Buffer* buffer) {
    ICommAdapterContext* communication = mCommunication.load();
    return communication != nullptr ? communication->onDataReceived(*this, address, buffer)
                                    : kBadGateway;
}

void CommAdapter::onSendCompleted(Buffer* buffer, Result result) {
    if (ICommAdapterContext* communication = mCommunication.load()) {
        communication->onSendCompleted(buffer, result);
    }
}

// The caller must already hold a reference; without one, use tryAddReference.
void CommAdapter::addReference() { ++mReferenceCount; }

// A plain increment could raise the count from 0 to 1 on an adapter that is being destroyed. A
// failed exchange reloads count, so the loop tests the fresh value: if 1 was read and another
// thread drops the last reference, the exchange fails, count becomes 0 and the answer is false.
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
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The unique_ptr then deletes the adapter, which must therefore come from new, and no member
    // may be touched afterwards.
    if (mReferenceCount.fetch_sub(1) == 1) {
        std::unique_ptr<CommAdapter> owned(this);
    }
}

void CommAdapter::overrideTimeoutsForTest(std::uint64_t connectTimeoutMs,
                                          std::uint64_t handshakeTimeoutMs) {
    // Copies the constants into the adapter first, so that flags, header size and name are kept
    // and the Traits shared by the adapter class stay unchanged.
    mTestTraits = *mTraits;
    mTestTraits.connectTimeoutMs = connectTimeoutMs;
    mTestTraits.handshakeTimeoutMs = handshakeTimeoutMs;
    mTraits = &mTestTraits;
}

}  // namespace lattice
