#pragma once

#include "legacy/device/fap/FapFrameReceiver.h"
#include "legacy/parley/base/PortHost.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class FAPPort;

namespace Parley {
class IPort;
class UsbPortInfo;
}  // namespace Parley

// The port host of a factory programming adapter: it reads the adapter's frames on the host
// thread and offers the device behind the adapter, while one is attached, as a PROXY port.
class FAPHost : public Parley::PortHost, public std::enable_shared_from_this<FAPHost> {
public:
    enum Command : std::uint8_t {
        kQuery = 0,
        kSlaveAttached = 1,
        kSlaveDetached = 2,
        kSlaveData = 3,
        kIgnored = 5,
    };
    // The count byte of a slave report holds the data length plus 2.
    static constexpr std::size_t kMaxSlaveReport = 253;
    static constexpr std::size_t kReadSize = 64;

    FAPHost(std::shared_ptr<Parley::IPort> adapterPort, std::shared_ptr<FapFrameReceiver> receiver);
    ~FAPHost() override;

    void getAvailablePorts(Parley::PortInfoArray& ports) override;
    std::shared_ptr<Parley::IPort> createPort(const Parley::PortInfo* info) override;
    void deletePort(std::shared_ptr<Parley::IPort> port) override;

    void setRunning(bool running) { mRunning = running; }
    bool isRunning() const { return mRunning; }
    void runThread();
    // One read of the adapter port, its frames handled; false when the read failed.
    bool pollAdapter();
    void handleFrame(const FapFrame& frame);

    // Sends one adapter frame; false when the adapter port refuses it.
    bool addSendPacket(std::uint8_t command, const std::uint8_t* data, std::size_t length);
    // The slave's bytes as slave reports, as many as the length needs.
    bool sendSlaveData(const std::uint8_t* data, std::size_t length);
    // The adapter goes away: the slave port is marked disconnected and no port is made again.
    void close();

    std::shared_ptr<FAPPort> getSlavePort();

private:
    std::atomic<bool> mRunning{false};
    std::shared_ptr<Parley::IPort> mAdapterPort;
    std::shared_ptr<FapFrameReceiver> mReceiver;
    // The host thread and the discovery pass both touch the slave's port and description.
    std::mutex mLock;
    std::shared_ptr<FAPPort> mSlavePort;
    std::shared_ptr<Parley::UsbPortInfo> mPendingInfo;
    bool mClosed = false;
    // One frame at a time on the adapter port.
    std::mutex mSendLock;
};
