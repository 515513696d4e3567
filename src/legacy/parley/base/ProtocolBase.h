#pragma once

#include "legacy/parley/base/ICommLayer.h"

#include <memory>
#include <string>

namespace Parley {

class ProtocolPacket;

// One layer of a protocol stack. Neighbours own each other through their links, so a linked
// stack stays alive until its port cuts the links (IPort::deleteProtocols). Results of type
// int are 0 on success and -1 on failure.
class ProtocolBase : public ICommLayer {
public:
    explicit ProtocolBase(std::string name);
    ~ProtocolBase() override;

    // Sends the packet towards the device.
    virtual int transmitPacket(ProtocolPacket* packet) = 0;
    // Takes bytes coming from the device.
    virtual int receivePacket(ProtocolPacket* packet) = 0;
    virtual void resetTransmit() {}
    virtual void resetReceive() {}
    virtual void setUpperLayer(std::shared_ptr<ProtocolBase> layer);
    virtual void setLowerLayer(std::shared_ptr<ProtocolBase> layer);

    // The links may be changed by one thread while another walks the stack; each read
    // hands out an owner of its own.
    std::shared_ptr<ProtocolBase> getUpperLayer() const;
    std::shared_ptr<ProtocolBase> getLowerLayer() const;
    const std::string& getLayerName() const { return mName; }

protected:
    // "%s: missing lower layer" / "%s: missing upper layer" with this layer's name; -1.
    int missingLowerLayer() const;
    int missingUpperLayer() const;

private:
    std::shared_ptr<ProtocolBase> mUpperLayer;
    std::shared_ptr<ProtocolBase> mLowerLayer;
    const std::string mName;
};

}  // namespace Parley
