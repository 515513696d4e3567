#pragma once

#include "legacy/parley/protocols/AcwPacket.h"
#include "legacy/parley/base/HandlerTable.h"
#include "legacy/parley/base/ProtocolHost.h"

#include <memory>

namespace Parley {

class AcwProtocol;

// The host of an ACW stack: as the CSP host, and after a poll that routed packets it routes
// an empty copy of the last one, which tells a profile reader that the burst has ended.
class AcwHost : public ProtocolHost, public std::enable_shared_from_this<AcwHost> {
public:
    using Handler = HandlerTable<AcwMsgId, AcwPacket, AcwHost>::Handler;

    AcwHost() = default;

    void initForPort(std::shared_ptr<IPort> port) override;
    void releasePort() override;
    // The wait has no effect. -3 without a port, else 0.
    virtual int poll(unsigned timeout);
    virtual bool routePacket(AcwPacket& packet);

    void addHandler(AcwMsgId command, Handler handler, void* userData);
    void removeHandler(AcwMsgId command);
    std::shared_ptr<AcwProtocol> getAcwLayer() const { return mAcw; }

private:
    HandlerTable<AcwMsgId, AcwPacket, AcwHost> mHandlers;
    std::shared_ptr<AcwProtocol> mAcw;
};

}  // namespace Parley
