#pragma once

#include "legacy/parley/base/HandlerTable.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/protocols/CspPacket.h"

#include <memory>
#include <mutex>

namespace Parley {

class CspProtocol;

// The host of a CSP stack: each poll reads the port and routes the queued packets to the
// handler of their id, on the polling thread. Always owned through a shared pointer.
class CspHost : public ProtocolHost, public std::enable_shared_from_this<CspHost> {
public:
    using Handler = HandlerTable<CspMsgId, CspPacket, CspHost>::Handler;

    explicit CspHost(Timer::Clock clock = {}) : ProtocolHost(std::move(clock)) {}

    void initForPort(std::shared_ptr<IPort> port) override;
    void releasePort() override;
    // The wait has no effect: the port's poll does not wait. -3 without a port, else 0.
    virtual int poll(unsigned timeout);
    virtual bool routePacket(CspPacket& packet);

    // One handler per id: a second registration leaves the first in place.
    void addHandler(CspMsgId id, Handler handler, void* userData);
    void removeHandler(CspMsgId id);
    std::shared_ptr<CspProtocol> getCspLayer() const;

    // Held by a task from its start to its end, so one task at a time talks through the host
    // (its handlers run on the polling thread). Recursive: a device operation may hold it
    // around the tasks it runs.
    std::recursive_mutex& getRunLock() { return mRunLock; }

private:
    HandlerTable<CspMsgId, CspPacket, CspHost> mHandlers;
    // Set and cleared by the device's owner (a stop) while the polling thread and the tasks
    // use it: guarded by its own lock, and used through a copy.
    mutable std::mutex mCspLock;
    std::shared_ptr<CspProtocol> mCsp;
    std::recursive_mutex mRunLock;
};

}  // namespace Parley
