#pragma once

#include "core/kdx/Response.h"
#include "resources/firmware/DeviceUpdateZip.h"
#include "resources/firmware/FirmwareSequencer.h"
#include "resources/firmware/FirmwareUpdateHooks.h"
#include "resources/firmware/FlasherImpl.h"
#include "resources/firmware/SettingsSteps.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KDX {

class DeviceWorker;
class FirmwareUpdateProgress;
class FirmwareUpdateReport;
class Server;

namespace LT {
class FirmwareProvider;
}

// Updates a package-based middleware watch from one firmware zip package: checks package and
// battery on the request thread (prepare), then on the worker's thread (update) plans the
// normal, emergency or minimalistic sequence, runs it, returns the watch to its application
// mode and reports the end to the client.
class DeviceUpdater {
public:
    // The legacy side reached through the server assembly; either may be empty.
    struct Services {
        std::shared_ptr<LegacyDeviceManagerControl> deviceManager;
        std::shared_ptr<FirmwareFileStore> logLibrary;
    };

    // The waits; tests shorten them.
    struct Timing {
        std::uint32_t switchWaitSeconds = 40;
        std::uint32_t returnWaitSeconds = 60;
        LT::FlasherImpl::Timing flasher;
        LT::FirmwareSequencer::UpdateCommandHandler::Timing commands;

        // Every wait shortened by the test time scale of the settings.
        Timing scaled() const;
    };

    using OnDone = std::function<void()>;

    DeviceUpdater(DeviceWorker* worker, const Server* server,
                  std::weak_ptr<FirmwareUpdateReport> client,
                  std::shared_ptr<LT::FirmwareProvider> provider,
                  std::shared_ptr<LT::Flasher> flasher, std::shared_ptr<DeviceUpdateZip> package);
    // With the legacy side and the waits (the form above: none, and the default waits scaled).
    DeviceUpdater(DeviceWorker* worker, const Server* server,
                  std::weak_ptr<FirmwareUpdateReport> client,
                  std::shared_ptr<LT::FirmwareProvider> provider,
                  std::shared_ptr<LT::Flasher> flasher, std::shared_ptr<DeviceUpdateZip> package,
                  Services services, Timing timing);
    virtual ~DeviceUpdater();

    DeviceUpdater(const DeviceUpdater&) = delete;
    DeviceUpdater& operator=(const DeviceUpdater&) = delete;

    virtual void setUpdateParams(const std::string& serial, const std::string& path,
                                 bool forcedPeripheralUpdate, std::uint32_t minimumBatteryCharge,
                                 bool backupRestore, OnDone onDone);
    virtual Response prepare(const std::string& hwCompatibilityId);
    virtual void update();
    virtual bool applyUpdate();
    virtual int getDeviceMode();
};

}  // namespace KDX
