#pragma once

#include "legacy/parley/base/PortInfo.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>

namespace Parley {

class IPort;

// Knows one kind of port: lists the ports of its kind present now, makes a port object for a
// listed description and closes it again.
class PortHost {
public:
    explicit PortHost(PortType type) : mPortType(type) {}
    virtual ~PortHost() = default;

    virtual void poll() {}
    virtual void getAvailablePorts(PortInfoArray& ports) = 0;
    // Empty on failure.
    virtual std::shared_ptr<IPort> createPort(const PortInfo* info) = 0;
    virtual void deletePort(std::shared_ptr<IPort> port) = 0;
    virtual bool isEventingSupported() { return false; }
    virtual void setOptions(const boost::property_tree::ptree&) {}

    PortType getPortType() const { return mPortType; }

private:
    PortType mPortType;
};

}  // namespace Parley
