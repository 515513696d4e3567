#pragma once

#include "resources/firmware/Flasher.h"

#include <chrono>
#include <memory>
#include <string>

namespace KDX {

class FirmwareUpdateProgress;

namespace LT {

class FirmwareProvider;
class SyncClient;

// The flasher of one watch over the middleware. Every call makes its own client and blocks
// the calling thread (the update's worker thread).
class FlasherImpl : public Flasher {
public:
    // The waits; tests shorten them.
    struct Timing {
        std::chrono::milliseconds transferPoll{300};
        std::chrono::milliseconds peripheralSettle{15000};
        std::chrono::seconds spontaneousReset{5};
        std::chrono::milliseconds afterReset{5000};
        std::chrono::seconds reconnect{50};
        std::chrono::milliseconds peripheralPoll{1000};
        std::chrono::milliseconds launcherStart{5000};
        std::chrono::milliseconds retryPause{3000};

        // Every wait shortened by the test time scale of the settings.
        Timing scaled() const;
    };

    FlasherImpl(std::string serial, std::shared_ptr<FirmwareUpdateProgress> progress,
                std::weak_ptr<FirmwareProvider> provider);
    FlasherImpl(std::string serial, std::shared_ptr<FirmwareUpdateProgress> progress,
                std::weak_ptr<FirmwareProvider> provider, Timing timing);
    ~FlasherImpl() override;

    int switchMode(Mode mode) override;
    int erase(EraseType type) override;
    Mode checkMode(Mode mode) override;
    Response flash(const std::string& path, std::shared_ptr<std::istream> stream,
                   std::uint64_t size, DeviceWorker* worker) override;
    Response tryUpdatePeripherals(bool force, DeviceWorker* worker) override;
    Response updatePeripherals(bool force, DeviceWorker* worker) override;
    std::string getSerial() const override;

    Response peripheralUpdaterManualStart();
    void expectSpontaneousReset(DeviceWorker& worker, unsigned seconds);
    Response updateLoop(SyncClient& client, DeviceWorker* worker);

private:
    std::string net(const char* path) const;

    const std::string mSerial;
    const std::shared_ptr<FirmwareUpdateProgress> mProgress;
    const std::weak_ptr<FirmwareProvider> mProvider;
    const Timing mTiming;
};

}  // namespace LT
}  // namespace KDX
