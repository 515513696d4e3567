#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "resources/firmware/DeviceUpdateZip.h"
#include "resources/firmware/FirmwareSequencer.h"
#include "resources/firmware/FirmwareUpdateHooks.h"
#include "resources/firmware/FlasherImpl.h"
#include "resources/firmware/SettingsSteps.h"

#include <chrono>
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
        // Between the last settings file written back and the restore command.
        std::chrono::milliseconds restorePause{2000};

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

private:
    // A planned step and the result the client gets when it fails: the settings backup steps
    // report a failed backup, the settings restore steps a failed restore, the others an error.
    struct PlannedStep {
        std::unique_ptr<LT::FirmwareSequencer::Seq> step;
        int failure;
    };

    void plan(std::unique_ptr<LT::FirmwareSequencer::Seq> step, int failure);
    void planFlash(const std::string& resource, const std::string& imageName);
    void bootloader(bool withSwitch);
    void app(bool withSwitch);
    void peripherals(const std::shared_ptr<FirmwareUpdateProgress>& progress);
    void backupSettings(const std::shared_ptr<LT::DeviceSettings>& settings,
                        const LT::FirmwareSequencer::Flag& defaultRules,
                        const std::shared_ptr<FirmwareUpdateProgress>& progress,
                        LT::FirmwareSequencer::RestoreCallback restore);
    void restoreSettings(const std::shared_ptr<LT::DeviceSettings>& settings,
                         const LT::FirmwareSequencer::Flag& defaultRules,
                         const std::shared_ptr<FirmwareUpdateProgress>& progress,
                         std::uint64_t files);
    void minimalisticSequence(const std::shared_ptr<FirmwareUpdateProgress>& progress);
    Response returnToApplication();
    bool checkBattery();
    bool chineseLanguageHackNeeded();
    void restoreChineseLanguage();

    // The device's record from the connected devices; null when it cannot be read.
    ltjson::Json deviceInfo();
    void run();
    void recoverFromException();
    void callOnDone();
    void haltDeviceManager(bool halted);
    // The service stops: the worker's jobs are told to end.
    bool stopping() const;
    void finished(int result, const std::string& details);

    DeviceWorker* mWorker;
    const Server* mServer;
    std::weak_ptr<FirmwareUpdateReport> mClient;
    std::shared_ptr<LT::Flasher> mFlasher;
    std::string mSerial;
    std::string mPath;
    bool mForcedPeripheralUpdate = false;
    std::uint32_t mMinimumBatteryCharge = 0;
    bool mBackupRestore = true;
    OnDone mOnDone;
    std::shared_ptr<DeviceUpdateZip> mPackage;
    std::vector<PlannedStep> mSteps;
    std::shared_ptr<LT::FirmwareProvider> mProvider;
    bool mLanguageRestore = false;
    Services mServices;
    Timing mTiming;
    // Of the current run: the switch back has started, on-done has been called.
    bool mReturned = false;
    bool mDone = false;
    // A finish report was made (or tried: one that threw counts).
    bool mReported = false;
};

}  // namespace KDX
