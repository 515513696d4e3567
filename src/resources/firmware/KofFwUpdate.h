#pragma once

#include "core/common/Json.h"
#include "core/common/Status.h"
#include "core/kdx/BodyKinds.h"
#include "core/kdx/EventCollector.h"
#include "lattice/client/ConnectionType.h"

#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace KDX {

class ConnectedDevices;
class DeviceWorker;
class FirmwareUpdateReport;
class Server;

namespace LT {
class Lattice;
}

// Updates a middleware watch that takes KOF images. The constructor, on the request thread,
// checks the battery and has the Transfer resource start moving the image, so that a refusal
// still answers the request. finish(), on the device worker's thread, waits for the transfer to
// complete, has the watch install the package, waits until it runs the new firmware and has
// been connected again, and reports progress and the end to the client.
class KofFwUpdate {
public:
    // A failure of the update with the status it is answered or reported with.
    class Error : public std::runtime_error {
    public:
        explicit Error(Status status);
        Error(Status status, const std::string& message);
        Status getStatusCode() const { return mStatus; }

    private:
        Status mStatus;
    };

    // The waits of an update; request time-outs are not among them.
    struct Timing {
        // Pause between two looks at the watch.
        std::chrono::milliseconds checkInterval{5000};
        // The whole update, counted from construction.
        std::chrono::milliseconds updateTimeout{1200000};
        // For the watch to leave application mode after the package was chosen.
        std::chrono::milliseconds restartTimeout{60000};
        // Longest silence of the transfer.
        std::chrono::milliseconds transferEventTimeout{300000};
        // Over which the progress climbs from the transfer's share to 100 while installing.
        std::chrono::milliseconds installRamp{420000};

        // The defaults for the connection: a BLE update may take much longer.
        static Timing forConnection(LT::ConnectionType type);
        // Every wait shortened by the test time scale of the settings.
        Timing scaled() const;
    };

    using Collector = EventCollector<JsonBody, boost::optional<ltjson::Json>>;

    static constexpr std::uint64_t kSubscribeTimeoutMs = 5000;
    static constexpr std::uint64_t kTransferTimeoutMs = 5000;
    static constexpr unsigned long kDeviceTimeoutMs = 3000;

    // Throws Error when the battery is too low or the transfer does not start, and the
    // collector's std::runtime_error when the status events cannot be subscribed to.
    KofFwUpdate(const Server* server, std::shared_ptr<LT::Lattice> lattice,
                std::shared_ptr<FirmwareUpdateReport> client,
                std::weak_ptr<ConnectedDevices> connectedDevices, std::string serial,
                LT::ConnectionType type, const std::string& path, int minimumBattery,
                bool backupRestore, bool goodForCurrent, Timing timing);
    virtual ~KofFwUpdate();

    KofFwUpdate(const KofFwUpdate&) = delete;
    KofFwUpdate& operator=(const KofFwUpdate&) = delete;

    // The rest of the update on the calling thread, ended by one report; throws nothing.
    void finish(DeviceWorker& worker);

    const std::string& getDescriptor() const { return mDescriptor; }
    std::uint32_t getPackageId() const { return mPackageId; }

protected:
    void checkDeviceBatteryLevel(int minimum);
    void startTransfer(const Server* server, const std::string& path);
    void finishTransfer();
    void applyUpdate();
    // Throws Error when the worker's jobs stop.
    void waitForUpdateToInstall(DeviceWorker& worker);
    void reportProgress(int percent);
    bool isDeviceInApplicationMode();
    bool isUpdatedImageRunningInDevice();
    bool isDeviceInfoUpdated() const;

private:
    using Clock = std::chrono::steady_clock;

    void report(int result, const std::string& details);

    std::shared_ptr<LT::Lattice> mLattice;
    std::shared_ptr<FirmwareUpdateReport> mClient;
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::string mSerial;
    LT::ConnectionType mType;
    std::string mDescriptor;
    std::uint32_t mPackageId = 0;
    bool mBackupRestore;
    bool mGoodForCurrent;
    Timing mTiming;
    Collector mCollector;
    Clock::time_point mStartTime;
    Clock::time_point mInstallStart{};
};

}  // namespace KDX
