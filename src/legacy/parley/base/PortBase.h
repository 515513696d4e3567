#pragma once

#include "legacy/parley/base/IPort.h"

namespace Parley {

// What every concrete port shares: whole packets go out in one write, arriving chunks go to
// the layer above.
class PortBase : public IPort {
public:
    explicit PortBase(const PortInfo* info) : IPort(info) {}

    int transmitPacket(ProtocolPacket* packet) override;
    int receivePacket(ProtocolPacket* packet) override;
    const char* getName() override { return "PORTBASE"; }
    void setDataAvailableCallback(DataAvailableCallback callback, void* context) override;

protected:
    DataAvailableCallback mDataAvailableCallback = nullptr;
    void* mDataAvailableContext = nullptr;
};

}  // namespace Parley
