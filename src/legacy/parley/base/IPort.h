#pragma once

#include "legacy/parley/base/PortType.h"
#include "legacy/parley/base/ProtocolBase.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace Parley {

class MatchPort;
class PortInfo;

// A port at the bottom of a protocol stack.
class IPort : public ProtocolBase {
public:
    using DataAvailableCallback = void (*)(void* context);

    explicit IPort(const PortInfo* info);

    // A port is the bottom of its stack.
    void setLowerLayer(std::shared_ptr<ProtocolBase>) override {}

    // What one poll takes at most before it returns (it may pass the bytes by one read).
    static constexpr std::size_t kPollRoundBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kPollRoundTime{50};

    // Reads what the port has, up to one round's bytes or time, and hands each chunk up; false
    // when a read failed.
    virtual bool poll();
    // Applies the options tree to the device.
    virtual bool configure() = 0;
    virtual bool open() { return true; }
    virtual void close() {}
    // Sends the bytes; stores the number sent through `written` when it is not null.
    virtual bool write(const uint8_t* data, unsigned length, unsigned* written) = 0;
    // Copies up to `capacity` bytes that have arrived, waiting no longer than the port kind's
    // short read wait; stores their number (0 when nothing came) through `received` when it
    // is not null. False only on a port failure.
    virtual bool read(uint8_t* buffer, unsigned capacity, unsigned* received) = 0;
    virtual const char* getName() = 0;
    virtual bool isAlive() { return true; }
    virtual unsigned getPortBus() const { return 0; }
    virtual unsigned getPortBusLocation() const { return 0; }
    virtual bool isDataEventingSupported() { return false; }
    virtual void setDataAvailableCallback(DataAvailableCallback, void*) {}

    // Cuts every link between neighbours from the port up to the top layer, both ways; the
    // top layer's upper link stays.
    void deleteProtocols();

    boost::property_tree::ptree& getOptions() { return mOptions; }
    const std::shared_ptr<MatchPort>& getMatchedPort() const { return mMatchedPort; }
    PortType getPortType() const { return mPortType; }

private:
    boost::property_tree::ptree mOptions;
    std::shared_ptr<MatchPort> mMatchedPort;
    PortType mPortType;
};

}  // namespace Parley
