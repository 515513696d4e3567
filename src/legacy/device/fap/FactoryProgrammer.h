#pragma once

#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/EndDevice.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class FAPHost;
class FapFrameReceiver;

namespace Parley {
class IPort;
}

// A factory programming adapter: an internal device whose slave, while one is attached,
// appears as a port of the adapter's own port host.
class FactoryProgrammer : public EndDevice {
public:
    struct Timing {
        // The adapter resets when its port opens; it answers only after this.
        std::chrono::milliseconds resetDelay{5000};
        std::chrono::milliseconds replyWait{3000};
    };

    explicit FactoryProgrammer(std::shared_ptr<Parley::ProtocolHost> host);
    FactoryProgrammer(std::shared_ptr<Parley::ProtocolHost> host, Timing timing);
    ~FactoryProgrammer() override;

    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);
    using Creator = std::function<std::unique_ptr<EndDevice>(
        const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache)>;
    // The device factory's creator with other waits.
    static Creator creator(Timing timing);

    void configure() override {}
    bool queryDevice() override { return true; }
    void start() override;
    bool isValid() override { return true; }
    bool isAlive() override { return true; }
    bool isRealDevice() override { return false; }
    std::string getName() override { return "FAP"; }
    std::string getSerialNumber() override { return "000000000"; }
    std::string getClassName() override { return "FactoryProgrammer"; }
    std::string getDeviceFamily() override { return "FAP"; }
    bool canMatchDevice() override { return true; }
    bool matchDevice() override;
    bool createMatchTree(boost::property_tree::ptree&) override { return false; }

    std::shared_ptr<FAPHost> getHost() const { return mFapHost; }

private:
    static void runThreadCB(std::shared_ptr<FAPHost> host);

    Timing mTiming;
    std::shared_ptr<Parley::IPort> mAdapterPort;
    // The query and the host thread read the same adapter, never at once.
    std::shared_ptr<FapFrameReceiver> mReceiver;
    std::shared_ptr<FAPHost> mFapHost;
    std::thread mThread;
};
