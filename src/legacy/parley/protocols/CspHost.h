#pragma once

#include "legacy/parley/protocols/CspPacket.h"
#include "legacy/parley/base/HandlerTable.h"
#include "legacy/parley/base/ProtocolHost.h"

#include <memory>

namespace Parley {

class CspProtocol;

// The host of a CSP stack: each poll reads the port and routes the queued packets to the
// handler of their id, on the polling thread. Always owned through a shared pointer.
class CspHost : public ProtocolHost, public std::enable_shared_from_this<CspHost> {
public:
    using Handler = HandlerTable<CspMsgId, CspPacket, CspHost>::Handler;

    CspHost() = default;

    void initForPort(std::shared_ptr<IPort> port) override;
    void releasePort() override;
    // The wait has no effect: the port's poll does not wait. -3 without a port, else 0.
    virtual int poll(unsigned timeout);
    virtual bool routePacket(CspPacket& packet);

    // One handler per id: a second registration leaves the first in place.
    void addHandler(CspMsgId id, Handler handler, void* userData);
    void removeHandler(CspMsgId id);
    std::shared_ptr<CspProtocol> getCspLayer() const { return mCsp; }

private:
    HandlerTable<CspMsgId, CspPacket, CspHost> mHandlers;
    std::shared_ptr<CspProtocol> mCsp;
};

}  // namespace Parley
