#pragma once

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/common/Timer.h"
#include "legacy/parley/ports/SerialPort.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "sim/legacy/SimSerialEndpoint.h"

namespace devicetest {

// Holds a port's writes at their first wait after open() until released, so a task can be
// caught in the middle; lets every other wait pass at once.
class WaitGate {
public:
    void close() {
        std::lock_guard<std::mutex> guard(mMutex);
        mClosed = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mClosed = false;
        }
        mChanged.notify_all();
    }
    // Called by the port's writes instead of sleeping.
    void pass(std::chrono::milliseconds wait) {
        mWaited += static_cast<long long>(wait.count());
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mClosed) return;
        mHeld = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mClosed; });
        mHeld = false;
    }
    // Whether a write is held at the gate now.
    bool holding() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mHeld;
    }
    long long waited() const { return mWaited; }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mClosed = false;
    bool mHeld = false;
    std::atomic<long long> mWaited{0};
};

// A simulated serial device on a pseudo-terminal, reached through a real serial port with the
// catalogue row's options, the protocol layer and the host; the port's waits pass through the
// gate instead of sleeping.
template <typename Host, typename Layer>
struct SerialDeviceRig {
    SerialDeviceRig(legacysim::SimLink& device, const boost::property_tree::ptree& options,
                    Timer::Clock clock = {})
        : endpoint(device),
          info(endpoint.slavePath(), Parley::SerialPortHost::kDescription),
          port(std::make_shared<Parley::SerialPort>(&info, timing())),
          host(std::make_shared<Host>(std::move(clock))) {
        opened = port->open();
        port->getOptions() = options;
        configured = opened && port->configure();
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        host->initForPort(port);
    }
    ~SerialDeviceRig() {
        gate.open();
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }

    Parley::SerialPort::Timing timing() {
        Parley::SerialPort::Timing timing;
        timing.sleep = [this](std::chrono::milliseconds wait) { gate.pass(wait); };
        return timing;
    }

    legacysim::SimSerialEndpoint endpoint;
    Parley::SerialPortInfo info;
    WaitGate gate;
    std::shared_ptr<Parley::SerialPort> port;
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    std::shared_ptr<Host> host;
    bool opened = false;
    bool configured = false;
};

}  // namespace devicetest
