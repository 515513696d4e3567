#pragma once

#include "legacy/parley/base/HandlerTable.h"
#include "legacy/parley/base/ProtocolHost.h"
#include "legacy/parley/protocols/AcwPacket.h"

#include <memory>
#include <mutex>

namespace Parley {

class AcwProtocol;

// The host of an ACW stack: as the CSP host, and after a poll that routed packets it routes
// an empty copy of the last one, which tells a profile reader that the burst has ended.
class AcwHost : public ProtocolHost, public std::enable_shared_from_this<AcwHost> {
public:
    using Handler = HandlerTable<AcwMsgId, AcwPacket, AcwHost>::Handler;

    explicit AcwHost(Timer::Clock clock = {}) : ProtocolHost(std::move(clock)) {}

    void initForPort(std::shared_ptr<IPort> port) override;
    void releasePort() override;
    // The wait has no effect. -3 without a port, else 0.
    virtual int poll(unsigned timeout);
    virtual bool routePacket(AcwPacket& packet);

    void addHandler(AcwMsgId command, Handler handler, void* userData);
    void removeHandler(AcwMsgId command);
    std::shared_ptr<AcwProtocol> getAcwLayer() const;

    // Held by a task from its start to its end, so one task at a time talks through the host
    // (its handlers run on the polling thread). Recursive: a device operation may hold it
    // around the tasks it runs.
    std::recursive_mutex& getRunLock() { return mRunLock; }

private:
    HandlerTable<AcwMsgId, AcwPacket, AcwHost> mHandlers;
    // Set and cleared by the device's owner (a stop) while the polling thread and the tasks
    // use it: guarded by its own lock, and used through a copy.
    mutable std::mutex mAcwLock;
    std::shared_ptr<AcwProtocol> mAcw;
    std::recursive_mutex mRunLock;
};

}  // namespace Parley
