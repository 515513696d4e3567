#pragma once

#include "core/kdx/ServerNode.h"
#include "lattice/client/ConnectionType.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace KDX {

class ConnectedDevices;
class Device;
class DeviceUpdater;
class DeviceWorker;
class FirmwareChecker;
class FirmwareTransfer;
class FirmwareUpdateReport;
class LegacyFirmwareService;

namespace LT {
class FirmwareProvider;
class Lattice;
}  // namespace LT

// The node "Firmware" below the API root: POST {"Serial", "FirmwareFileURI", ...} starts the
// firmware update of a connected device on a thread of its worker and answers 202. Legacy
// devices go to the legacy device service, middleware watches that offer /Update/Info take
// KOF images block by block, the others are flashed from a zip package. Its children:
// Version, Status (the events of every update) and Transfer.
class Firmware : public ServerNode<JsonBody> {
public:
    // Makes the updater of one zip-package update; the server assembly hands in the legacy
    // side and the waits.
    using UpdaterFactory = std::function<std::shared_ptr<DeviceUpdater>(
        DeviceWorker* worker, const Server* server, std::weak_ptr<FirmwareUpdateReport> client,
        std::shared_ptr<LT::FirmwareProvider> provider)>;

    static constexpr std::chrono::milliseconds kKofCheckInterval{5000};
    static constexpr std::chrono::milliseconds kKofUpdateTimeout{1200000};
    static constexpr std::chrono::milliseconds kKofBleUpdateTimeout{2700000};
    static constexpr std::chrono::milliseconds kKofRestartTimeout{60000};

    Firmware(const Server* server, std::shared_ptr<LegacyFirmwareService> service,
             std::weak_ptr<ConnectedDevices> connectedDevices, std::weak_ptr<LT::Lattice> lattice,
             std::shared_ptr<LT::FirmwareProvider> provider,
             std::shared_ptr<FirmwareChecker> checker);
    ~Firmware() override;

    void setUpdaterFactory(UpdaterFactory factory);
    // Applied to the Transfer child when it is made.
    void setTransferSetup(std::function<void(FirmwareTransfer&)> setup);

    void setKofUpdateCheckInterval(std::chrono::milliseconds interval);
    // For devices not connected over BLE.
    void setKofUpdateTimeout(std::chrono::milliseconds timeout);
    void setKofRestartTimeout(std::chrono::milliseconds timeout);

    Response startFWUpdate(const std::shared_ptr<Device>& device, const std::string& path,
                           bool forcedPeripheralUpdate, std::uint32_t minimumBatteryCharge,
                           bool backupRestore, bool goodForCurrent);

protected:
    using ServerNode<JsonBody>::post;
    Response post(const Header& header, const ltjson::Json& body) override;
    void registerFinished() override;

private:
    // A device taken for one update until its worker's state shows it busy, or the start
    // fails; let go when the last holder drops it. A reservation that outlived that state
    // would refuse a request made once the update has ended.
    class Reservation;
    using Hold = std::shared_ptr<Reservation>;

    // Refuses a device that is working or already taken for an update, else takes it.
    Hold reserve(const std::shared_ptr<Device>& device, Response& refused);
    void release(const std::string& serial);

    Response dispatch(Hold& hold, const std::shared_ptr<Device>& device,
                      const std::string& path, bool forcedPeripheralUpdate,
                      std::uint32_t minimumBatteryCharge, bool backupRestore,
                      bool goodForCurrent);
    Response updateLegacy(Hold& hold, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<FirmwareUpdateReport>& client,
                          const std::string& path, bool backupRestore);
    Response updateNextgen(Hold& hold, const std::shared_ptr<Device>& device,
                           const std::string& path, bool forcedPeripheralUpdate,
                           std::uint32_t minimumBatteryCharge, bool backupRestore,
                           bool goodForCurrent);
    Response updateNextgenWithZip(Hold& hold, const std::shared_ptr<Device>& device,
                                  const std::string& path, bool forcedPeripheralUpdate,
                                  std::uint32_t minimumBatteryCharge, bool backupRestore);
    Response updateKofCompatibleDevice(Hold& hold, const std::shared_ptr<Device>& device,
                                       const std::string& path,
                                       std::uint32_t minimumBatteryCharge, bool backupRestore,
                                       bool goodForCurrent);
    std::shared_ptr<ConnectedDevices> findConnectedDevices();

    std::shared_ptr<LegacyFirmwareService> mService;
    std::shared_ptr<FirmwareChecker> mChecker;
    std::shared_ptr<LT::FirmwareProvider> mProvider;
    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::Lattice> mLattice;
    UpdaterFactory mUpdaterFactory;
    std::function<void(FirmwareTransfer&)> mTransferSetup;

    std::mutex mMutex;
    std::chrono::milliseconds mCheckInterval = kKofCheckInterval;
    std::chrono::milliseconds mUpdateTimeout = kKofUpdateTimeout;
    std::chrono::milliseconds mBleUpdateTimeout = kKofBleUpdateTimeout;
    std::chrono::milliseconds mRestartTimeout = kKofRestartTimeout;
    // Serials taken for an update whose device's worker state does not show it yet.
    std::set<std::string> mReserved;
};

}  // namespace KDX
