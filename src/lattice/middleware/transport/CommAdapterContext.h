#pragma once

#include <cstdint>

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/transport/CommAddress.h"
#include "lattice/middleware/transport/RoutingTableEntry.h"

namespace lattice {

struct Buffer;
class CommAdapter;
class IBufferPool;

// What adapters report to: the communication context, which owns the routing table and the
// adapter list. Adapters call it from their own threads (the IP receiver, serial readers);
// the route operations take the context's lock themselves.
class ICommAdapterContext {
public:
    virtual ~ICommAdapterContext() = default;

    // The adapter list: pushed at the front on construction, unlinked on destruction.
    virtual void registerAdapter(CommAdapter& adapter) = 0;
    virtual void unregisterAdapter(CommAdapter& adapter) = 0;

    // Route administration; a successful change wakes the route state machine.
    virtual RoutingTableEntryHandle addRoute(const KelvorSerial& serial, CommAdapter* adapter,
                                             const CommAddress& address, std::uint32_t lifetime,
                                             bool buddy) = 0;
    virtual Result removeRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) = 0;
    virtual Result removeRoute(const CommAddress& address, CommAdapter* adapter) = 0;
    virtual Result removeRoutes(CommAdapter* adapter) = 0;
    virtual Result enableRoutes(CommAdapter* adapter) = 0;
    virtual Result disableRoutes(CommAdapter* adapter, bool graceful) = 0;
    // A route that rests after a loss, with no reconnection of its own, is tried again now.
    virtual Result retryRoute(RoutingTableEntryHandle handle, CommAdapter* adapter) = 0;
    virtual void wakeStateMachine() = 0;

    // Where adapters take receive buffers from.
    virtual IBufferPool& getBufferPool() = 0;

    // Completions and received frames. onDataReceived takes the buffer over (kept on 202,
    // freed otherwise) and answers the frame's result.
    virtual void onConnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                    Result result) = 0;
    virtual void onDisconnectCompleted(CommAdapter& adapter, const CommAddress& address,
                                       Result result) = 0;
    virtual Result onDataReceived(CommAdapter& adapter, const CommAddress& address,
                                  Buffer* buffer) = 0;
    virtual void onSendCompleted(Buffer* buffer, Result result) = 0;

    // The context adapters made without one report to: the middleware instance's
    // communication context, which installs itself here while it exists.
    static ICommAdapterContext* getDefault();
    static void setDefault(ICommAdapterContext* context);
};

}  // namespace lattice
