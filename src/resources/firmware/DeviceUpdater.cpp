/*
 * Runs one firmware update of a watch as a list of steps, planned first and then executed in
 * order. The calls must come as setUpdateParams, a successful prepare, then update, because
 * prepare fills the size and the image map that update reads from the package. A started update
 * ends through returnToApplication, which switches the watch back, restores a changed language and
 * calls on-done before the client hears the result. The flags mReturned, mDone and mReported keep
 * the exception path from repeating what was already attempted.
 */
#include "resources/firmware/DeviceUpdater.h"

#include "core/common/DebugLog.h"
#include "core/common/FirmwareUpdateResult.h"
#include "core/common/Paths.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/SyncClient.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"

#include <chrono>
#include <exception>
#include <set>
#include <utility>

namespace KDX {
namespace {

using LT::Flasher;
namespace Steps = LT::FirmwareSequencer;

constexpr std::uint64_t kDeviceInfoTimeoutMs = 5000;
constexpr std::uint64_t kBatteryTimeoutMs = 5000;
constexpr unsigned long kLanguageTimeoutMs = 3000;
// Used both ways: the value the watch must report before its language is changed, and the value
// written back after the update.
constexpr std::uint64_t kChineseLanguage = 11;
// The language set on the watch while the update runs.
constexpr int kUpdateLanguage = 2;
const char kLanguagePath[] = "/Settings/General/Language";
const char kStopped[] = "The service stops";
const char kParametersNotSet[] = "Firmware update parameters are not set.";
// Firmware versions on which a watch set to Chinese cannot be updated in that language.
const std::set<std::string> kLanguageSensitiveVersions = {"1.6.10", "1.6.14", "1.7.30", "1.8.26"};

#define UPDATER_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

// One blocking request on the private scheme, made once.
SyncInternal<JsonBody>::TResponse privateGet(const Server* server, const std::string& path,
                                             const std::string& body, std::uint64_t timeoutMs) {
    SyncInternal<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server);
    return sync.get(path, body, timeoutMs);
}

}  // namespace

// Works on a copy, so the source keeps its full waits. Scaling an already scaled set scales it
// again, so this belongs at one place, the shorter constructor.
DeviceUpdater::Timing DeviceUpdater::Timing::scaled() const {
    Timing timing = *this;
    timing.switchWaitSeconds = Steps::Switch::scaledSeconds(switchWaitSeconds);
    timing.returnWaitSeconds = Steps::Switch::scaledSeconds(returnWaitSeconds);
    timing.flasher = flasher.scaled();
    timing.commands = commands.scaled();
    timing.restorePause = scaledWait(restorePause);
    return timing;
}

DeviceUpdater::DeviceUpdater(DeviceWorker* worker, const Server* server,
                             std::weak_ptr<FirmwareUpdateReport> client,
                             std::shared_ptr<LT::FirmwareProvider> provider,
                             std::shared_ptr<LT::Flasher> flasher,
                             std::shared_ptr<DeviceUpdateZip> package)
    : DeviceUpdater(worker, server, std::move(client), std::move(provider), std::move(flasher),
                    std::move(package), Services{}, Timing{}.scaled()) {}

// Takes the waits as they are, without scaling them. The worker and the server are borrowed raw
// pointers and must outlive this object. The client is held weakly, so an update goes on without
// reports once its owner drops it.
DeviceUpdater::DeviceUpdater(DeviceWorker* worker, const Server* server,
                             std::weak_ptr<FirmwareUpdateReport> client,
                             std::shared_ptr<LT::FirmwareProvider> provider,
                             std::shared_ptr<LT::Flasher> flasher,
                             std::shared_ptr<DeviceUpdateZip> package, Services services,
                             Timing timing)
    : mWorker(worker),
      mServer(server),
      mClient(std::move(client)),
      mFlasher(std::move(flasher)),
      mPackage(std::move(package)),
      mProvider(std::move(provider)),
      mServices(std::move(services)),
      mTiming(std::move(timing)) {}

DeviceUpdater::~DeviceUpdater() = default;

// Must precede each update. A package object given to the constructor is kept and pointed at the
// new path; otherwise one is created here.
void DeviceUpdater::setUpdateParams(const std::string& serial, const std::string& path,
                                    bool forcedPeripheralUpdate, std::uint32_t minimumBatteryCharge,
                                    bool backupRestore, OnDone onDone) {
    mSerial = serial;
    mPath = path;
    mForcedPeripheralUpdate = forcedPeripheralUpdate;
    mMinimumBatteryCharge = minimumBatteryCharge;
    mBackupRestore = backupRestore;
    mOnDone = std::move(onDone);
    if (mPackage) {
        mPackage->reset(path);
    } else {
        mPackage = std::make_shared<DeviceUpdateZip>(path);
    }
    // run only appends to the list, so steps left from an earlier update would be executed again
    // ahead of the new ones.
    mSteps.clear();
}

// The package is checked before the battery, so a bad package is reported as such even on a low
// battery. Success also leaves the package's total size and image map ready for update.
Response DeviceUpdater::prepare(const std::string& hwCompatibilityId) {
    if (!mPackage) return Response::makeError(INTERNAL_SERVER_ERROR, kParametersNotSet);
    const Response checked = mPackage->process(hwCompatibilityId);
    if (checked.status() != OK) {
        // A package that does not check out is of no use to anyone: drop it when it is ours.
        const bool removed = mServices.logLibrary && mServices.logLibrary->removeFirmware(mPath);
        if (!removed) {
            UPDATER_LOG(LOG_LEVEL_INFO,
                        "The FW image zip file %s is corrupted, but it was not removed as it's "
                        "not managed by the LogLibrary",
                        mPath.c_str());
        }
        return checked;
    }
    if (!checkBattery()) {
        return Response::makeError(FORBIDDEN, "Battery charge must be over " +
                                                  std::to_string(mMinimumBatteryCharge) +
                                                  " percent for safe firmware update.");
    }
    return Response(OK, {}, {}, {});
}

// A minimum of 0 turns the check off without asking the watch. The limit itself is enough: with a
// minimum of 30, a level of 30 passes and 29 is refused.
bool DeviceUpdater::checkBattery() {
    if (mMinimumBatteryCharge == 0) return true;
    const auto answer =
        privateGet(mServer, mSerial + "/Device/Power/BatteryLevel", "", kBatteryTimeoutMs);
    // Only a level read is a reason to refuse; a watch that cannot tell is updated.
    if (answer.status() != OK) return true;
    return answer.mBody["Content"].uint_value() >= mMinimumBatteryCharge;
}

// Blocks until the update has ended. Without a package or an on-done handler it returns before
// device discovery is halted, and neither on-done nor a client report follows.
void DeviceUpdater::update() {
    if (!mPackage || !mOnDone) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "%s", kParametersNotSet);
        return;
    }
    // These flags describe a single run. Left over from the previous one, they would suppress the
    // switch back after an exception, the on-done call or the final report.
    mReturned = false;
    mDone = false;
    mReported = false;
    try {
        // Halting sits inside the try, so a failure here takes the same recovery path as a failure
        // of the update itself.
        haltDeviceManager(true);
        run();
    } catch (const std::exception& e) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::update: %s", e.what());
        recoverFromException();
    } catch (...) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::update: unknown exception");
        recoverFromException();
    }
    // Reached after success, failure or exception alike, so that discovery does not stay halted.
    // It has its own try because the outcome has already been handled and a failure to resume must
    // not trigger a second recovery.
    try {
        haltDeviceManager(false);
    } catch (const std::exception& e) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::update: resuming device discovery: %s",
                    e.what());
    }
}

// Plans the steps, executes them and reports. With backup and restore requested, a trial switch to
// file synchronization decides the sequence: OK means the settings can be read and the normal
// sequence runs, a gateway timeout means the emergency one, and any other status ends the update.
// Without backup the current device mode decides.
void DeviceUpdater::run() {
    const auto progress =
        std::make_shared<FirmwareUpdateProgress>(mSerial, mClient, mPackage->getTotalSize());
    if (!mFlasher) {
        mFlasher = std::make_shared<LT::FlasherImpl>(mSerial, progress, mProvider, mTiming.flasher);
    }
    // These two objects are handed to the backup steps and, through the callback below, to the
    // restore steps, which is how the saved settings get from one to the other.
    const auto settings = std::make_shared<LT::DeviceSettings>();
    const auto defaultRules = std::make_shared<bool>(false);
    // The lock is held for the whole run, so a client alive at this point stays alive until the
    // final report. A null client changes nothing but the reporting.
    const auto client = mClient.lock();
    mLanguageRestore = false;

    if (mBackupRestore) {
        // Done before the first mode switch, and remembered in a member, so that
        // returnToApplication can undo it on whichever path the run ends.
        mLanguageRestore = chineseLanguageHackNeeded();
        UPDATER_LOG(LOG_LEVEL_INFO,
                    "Checking sanity of device to determine mode switch and flashing sequence.");
        Steps::Switch sanity(mFlasher, mWorker, Flasher::FileSynchronization,
                             mTiming.switchWaitSeconds);
        const Response checked = sanity();
        if (stopping()) {
            // Whatever the check saw, the service stops before the update begins.
            returnToApplication();
            if (client) finished(Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR, kStopped);
            return;
        }
        if (checked.status() == GATEWAY_TIMEOUT) {
            // The watch is stuck in a loader mode: its settings cannot be read.
            UPDATER_LOG(LOG_LEVEL_INFO, "Emergency flash sequence!");
            app(true);
            bootloader(true);
            peripherals(progress);
        } else if (checked.status() == OK) {
            UPDATER_LOG(LOG_LEVEL_INFO, "Normal flash sequence.");
            // The restore cannot be planned yet, because the number of saved files is known only
            // once the download has run. The callback plans it then. It may capture this because
            // the step holding it is owned by mSteps.
            backupSettings(settings, defaultRules, progress,
                           [this, settings, defaultRules, progress](std::uint64_t files) {
                               restoreSettings(settings, defaultRules, progress, files);
                           });
            bootloader(true);
            app(true);
            peripherals(progress);
        } else {
            returnToApplication();
            if (client) {
                finished(Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR,
                         "Sanity check error: " + checked.errorText());
            }
            return;
        }
    } else {
        minimalisticSequence(progress);
    }

    if (client) client->firmwareUpdateProgress(0, mSerial);
    // On false, applyUpdate has already switched the watch back and reported the failure, so doing
    // either here would repeat it.
    if (!applyUpdate()) return;
    // All steps having succeeded is not enough: the update counts as OK only if the watch also
    // returns to its application mode.
    const Response back = returnToApplication();
    if (!client) return;
    if (back.status() == OK) {
        finished(Vellum::FIRMWARE_UPDATE_OK, "");
    } else {
        finished(Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR, back.errorText());
    }
}

namespace {

// Runs one part of the clean-up after an exception; its own failure is logged and the clean-up
// goes on.
template <typename Part>
void guarded(const char* what, Part&& part) {
    try {
        part();
    } catch (const std::exception& e) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::update: %s: %s", what, e.what());
    } catch (...) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::update: %s failed", what);
    }
}

}  // namespace

// Each part is guarded separately, so a failing switch back still lets on-done and the report
// happen. For example, if the switch inside returnToApplication threw, mReturned is already set
// and mDone too: both parts are passed over and only the unknown error is reported.
void DeviceUpdater::recoverFromException() {
    // The watch may be left in a loader mode and its language changed: bring it back as after
    // any failure, unless that is what failed.
    if (!mReturned) guarded("switching back", [this] { returnToApplication(); });
    guarded("on done", [this] { callOnDone(); });
    // A report that threw was made all the same: the client hears of the update once.
    if (!mReported) {
        guarded("reporting", [this] { finished(Vellum::FIRMWARE_UPDATE_UNKNOWN_ERROR, ""); });
    }
}

// Reached from the normal end of returnToApplication, from its exception path and from
// recoverFromException, so one run can come here more than once.
void DeviceUpdater::callOnDone() {
    if (mDone) return;
    // Counted before the call: a handler that throws is not called a second time.
    mDone = true;
    mOnDone();
}

void DeviceUpdater::haltDeviceManager(bool halted) {
    if (mServices.deviceManager) mServices.deviceManager->halt(halted);
}

bool DeviceUpdater::stopping() const { return mWorker != nullptr && mWorker->jobsStopping(); }

// Logs the outcome even when the client is gone. mReported is set before the client is called, so
// that a report that throws is not followed by a second one from recoverFromException.
void DeviceUpdater::finished(int result, const std::string& details) {
    UPDATER_LOG(result == Vellum::FIRMWARE_UPDATE_OK ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR,
                "DeviceUpdater: update of %s ended with %d %s%s%s", mSerial.c_str(), result,
                Vellum::firmwareUpdateResultName(result), details.empty() ? "" : ": ",
                details.c_str());
    if (const auto client = mClient.lock()) {
        mReported = true;
        client->firmwareUpdateFinished(result, mSerial, details);
    }
}

// Runs the steps in order and stops at the first one that does not answer OK. Returning false
// means that the watch has been switched back, on-done has been called and a client still present
// has its report; after true, all of that is left to the caller.
bool DeviceUpdater::applyUpdate() {
    const auto client = mClient.lock();
    // Steps appended while the list runs (the restore) are run too.
    for (std::size_t i = 0; i < mSteps.size(); ++i) {
        if (stopping()) {
            // The service stops: no further step; what a cut step left is its failure.
            UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::applyUpdate: %s", kStopped);
            returnToApplication();
            if (client) finished(Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR, kStopped);
            return false;
        }
        // Both values are taken out of the entry before the step runs. A step that plans further
        // steps can make the vector reallocate, which would leave a reference to its entry
        // dangling; the step object itself stays where it is.
        Steps::Seq* const step = mSteps[i].step.get();
        const int failure = mSteps[i].failure;
        UPDATER_LOG(LOG_LEVEL_INFO,
                    "DeviceUpdater::applyUpdate: Firmware flashing sequence step: %s",
                    step->name().c_str());
        const Response result = (*step)();
        if (result.status() != OK) {
            UPDATER_LOG(LOG_LEVEL_ERROR, "DeviceUpdater::applyUpdate: %s",
                        result.errorText().c_str());
            // The status of this switch is dropped, because the client should hear why the step
            // failed and not how the switch back went.
            returnToApplication();
            // A step cut short by the stop did not fail on its own.
            if (client) {
                if (stopping()) {
                    finished(Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR, kStopped);
                } else {
                    finished(failure, result.errorText());
                }
            }
            return false;
        }
    }
    return true;
}

// Switches the watch to application mode, then restores the language, then calls on-done. The
// order matters: the language is written once the switch has been tried, and the owner is told
// only after that. The switch's answer is returned to the caller, and an exception is passed on
// after the same clean-up.
Response DeviceUpdater::returnToApplication() {
    // Set before the attempt, so that a throw from here does not make recoverFromException try the
    // switch a second time.
    mReturned = true;
    Response result;
    try {
        Steps::Switch back(mFlasher, mWorker, Flasher::Application, mTiming.returnWaitSeconds);
        result = back();
        // A worker that is still waiting for the watch, or has given up on it, is told that the
        // device is lost, whatever status the switch returned.
        if (mWorker && mFlasher) {
            const auto state = mWorker->getConnectionState();
            if (state == DeviceWorker::kWaiting || state == DeviceWorker::kTimedOut) {
                mWorker->deviceLost(mFlasher->getSerial());
            }
        }
    } catch (...) {
        // The language and the owner go back on this way out too.
        guarded("restoring the language", [this] {
            if (mLanguageRestore) restoreChineseLanguage();
        });
        guarded("on done", [this] { callOnDone(); });
        throw;
    }
    if (mLanguageRestore) restoreChineseLanguage();
    callOnDone();
    return result;
}

// Gives 0 when the record or a numeric mode is missing; minimalisticSequence then picks its order
// from that value.
int DeviceUpdater::getDeviceMode() {
    const ltjson::Json info = deviceInfo();
    if (info.type() == ltjson::Json::OBJECT && info["Mode"].type() == ltjson::Json::NUMBER) {
        return static_cast<int>(info["Mode"].int_value());
    }
    // Without a server, deviceInfo has already logged the reason.
    if (mServer) UPDATER_LOG(LOG_LEVEL_ERROR, "Mode is unknown");
    return 0;
}

ltjson::Json DeviceUpdater::deviceInfo() {
    if (!mServer) {
        UPDATER_LOG(LOG_LEVEL_ERROR, "KDX handle is null");
        return {};
    }
    // The serial in the request body selects the record of this watch.
    const auto answer = privateGet(mServer, Vellum::getApiRoot() + "/ConnectedDevices",
                                   ltjson::Json(ltjson::Json::object{{"Serial", mSerial}}).dump(),
                                   kDeviceInfoTimeoutMs);
    if (answer.status() != OK) return {};
    return answer.mBody["DeviceInfo"];
}

// Not a mere query: when every condition holds it also changes the language on the watch. True
// means the change was accepted and must be undone by restoreChineseLanguage; a change that was
// refused gives false, so nothing is written back later.
bool DeviceUpdater::chineseLanguageHackNeeded() {
    const ltjson::Json info = deviceInfo();
    if (info.type() != ltjson::Json::OBJECT) return false;
    const ltjson::Json& variant = info["variant"];
    const ltjson::Json& sw = info["sw"];
    // The variant must have at least two characters and end in C, so a bare "C" does not count.
    if (variant.type() != ltjson::Json::STRING || variant.string_value().size() < 2 ||
        variant.string_value().back() != 'C') {
        return false;
    }
    // Versions are compared as whole strings: "1.7.30" goes on to the language check, "1.7.31"
    // does not.
    if (sw.type() != ltjson::Json::STRING ||
        kLanguageSensitiveVersions.count(sw.string_value()) == 0)
        return false;

    const std::string path = "/net/" + mSerial + kLanguagePath;
    LT::SyncClient client(mSerial);
    const auto language = client.get(path, "", kLanguageTimeoutMs);
    const ltjson::Json& value = language.mBody["Content"];
    if (language.status() != OK || value.type() != ltjson::Json::NUMBER ||
        value.number_value() != kChineseLanguage) {
        return false;
    }
    const auto changed =
        client.put(path, ltjson::Json(ltjson::Json::object{{"Value", kUpdateLanguage}}).dump(),
                   kLanguageTimeoutMs);
    return changed.status() == OK;
}

// The answer is not examined, so a refused write does not alter the result reported for the
// update.
void DeviceUpdater::restoreChineseLanguage() {
    LT::SyncClient client(mSerial);
    client.put(
        "/net/" + mSerial + kLanguagePath,
        ltjson::Json(ltjson::Json::object{{"Value", static_cast<int>(kChineseLanguage)}}).dump(),
        kLanguageTimeoutMs);
}

void DeviceUpdater::plan(std::unique_ptr<Steps::Seq> step, int failure) {
    mSteps.push_back(PlannedStep{std::move(step), failure});
}

// Copies the package's entry for the resource into the step. A package without a step map is
// treated like one that lacks the resource: the step is planned all the same.
void DeviceUpdater::planFlash(const std::string& resource, const std::string& imageName) {
    // A resource the package lacks gives a step without image, which does nothing.
    Steps::Zip image;
    if (const auto map = mPackage ? mPackage->getStepMap() : nullptr) {
        const auto found = map->find(resource);
        if (found != map->end()) image = found->second;
    }
    plan(std::make_unique<Steps::Flash>(mFlasher, image, imageName, mWorker),
         Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
}

// withSwitch is false when the watch is already in the bootloader update mode, which leaves the
// flash step alone.
void DeviceUpdater::bootloader(bool withSwitch) {
    if (withSwitch) {
        plan(std::make_unique<Steps::Switch>(mFlasher, mWorker, Flasher::UpdateBootloader,
                                             mTiming.switchWaitSeconds),
             Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
    }
    planFlash("LowPowerBootloader", "UpdateLpMiro");
}

void DeviceUpdater::app(bool withSwitch) {
    if (withSwitch) {
        plan(std::make_unique<Steps::Switch>(mFlasher, mWorker, Flasher::UpdateApplication,
                                             mTiming.switchWaitSeconds),
             Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
    }
    // The erase has to stand ahead of both flash steps, because run after them it could wipe what
    // they wrote.
    plan(std::make_unique<Steps::Erase>(mFlasher, mWorker, Flasher::IntFlash),
         Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
    planFlash("LowPowerApplication", "UpdateLpApp");
    planFlash("LowPowerFilesystem", "UpdateLpFilesystem");
}

void DeviceUpdater::peripherals(const std::shared_ptr<FirmwareUpdateProgress>&) {
    // The peripheral updater's progress reaches the progress object through the flasher.
    plan(std::make_unique<Steps::Switch>(mFlasher, mWorker, Flasher::UpdatePeripherals,
                                         mTiming.switchWaitSeconds),
         Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
    plan(std::make_unique<Steps::PeripheralUpdate>(mFlasher, mWorker, mForcedPeripheralUpdate),
         Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
}

void DeviceUpdater::backupSettings(const std::shared_ptr<LT::DeviceSettings>& settings,
                                   const Steps::Flag& defaultRules,
                                   const std::shared_ptr<FirmwareUpdateProgress>& progress,
                                   Steps::RestoreCallback restore) {
    // Shared by the two steps below: the first downloads the rules into it and the second uses
    // them, so their order is fixed.
    const auto rules = std::make_shared<ltjson::Json>();
    plan(std::make_unique<Steps::RulesDownloader>(
             mSerial, rules, defaultRules, [progress] { progress->updateRulesDlProgress(); }),
         Vellum::FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS);
    auto download = std::make_unique<Steps::SettingsDownloader>(
        mSerial, settings, defaultRules, mServer, rules, std::move(restore),
        [progress](std::uint64_t blocks) { progress->updateSettingsDlProgress(blocks); });
    // The timing and the stop source are set while the concrete type is at hand, before ownership
    // moves into the list as a plain Seq. The upload step is handled the same way.
    download->setTiming(mTiming.commands);
    download->stopWith(mWorker);
    plan(std::move(download), Vellum::FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS);
}

// Called back while the settings download runs, when the rest of the sequence is already planned,
// so its steps land at the end. In the normal sequence the list holds 10 steps (2 for backup, 2
// for the bootloader, 4 for the application, 2 for peripherals), and the 5 added here become
// entries 10 to 14.
void DeviceUpdater::restoreSettings(const std::shared_ptr<LT::DeviceSettings>& settings,
                                    const Steps::Flag& defaultRules,
                                    const std::shared_ptr<FirmwareUpdateProgress>& progress,
                                    std::uint64_t files) {
    // With no saved files there is nothing to write back, and the extra mode switch is spared as
    // well.
    if (files == 0) return;
    plan(std::make_unique<Steps::Switch>(mFlasher, mWorker, Flasher::FileSynchronization,
                                         mTiming.switchWaitSeconds),
         Vellum::FIRMWARE_UPDATE_FAILED_WITH_ERROR);
    // A fresh object, filled after the flashing, so the saved settings are processed against the
    // rules the watch gives now and not those of the backup. This downloader gets no default-rules
    // flag, so it cannot change the one that the backup left for the uploader.
    const auto rules = std::make_shared<ltjson::Json>();
    plan(std::make_unique<Steps::RulesDownloader>(
             mSerial, rules, nullptr, [progress] { progress->updateRulesDlProgress(); }),
         Vellum::FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS);
    // The preprocessor, the updater and the uploader work on the same settings object one after
    // another, so the upload must come last.
    plan(std::make_unique<Steps::SettingsPreprocessor>(
             mSerial, settings, rules,
             [progress](std::uint64_t blocks) { progress->updateSettingsPreProProgress(blocks); }),
         Vellum::FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS);
    plan(std::make_unique<Steps::SettingsUpdater>(
             settings,
             [progress](std::uint64_t blocks) { progress->updateSettingsUpdaterProgress(blocks); }),
         Vellum::FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS);
    auto upload = std::make_unique<Steps::SettingsUploader>(
        mSerial, settings, defaultRules, mServer,
        [progress](std::uint64_t blocks) { progress->updateSettingsUlProgress(blocks); });
    upload->setTiming(mTiming.commands);
    upload->setRestorePause(mTiming.restorePause);
    upload->stopWith(mWorker);
    plan(std::move(upload), Vellum::FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS);
}

// Used when no backup was requested. A watch already in one of the two loader modes starts with
// the matching image and skips that switch. From the bootloader mode this plans 7 steps (1 for the
// bootloader, 4 for the application, 2 for peripherals); from application mode it plans 8.
// Peripherals come last in each case.
void DeviceUpdater::minimalisticSequence(const std::shared_ptr<FirmwareUpdateProgress>& progress) {
    switch (getDeviceMode()) {
        case Flasher::Application:
        case Flasher::UpdatePeripherals:
        case Flasher::FileSynchronization:
            UPDATER_LOG(LOG_LEVEL_INFO, "Minimalistic update sequence - bootloader first");
            bootloader(true);
            app(true);
            break;
        case Flasher::UpdateBootloader:
            UPDATER_LOG(LOG_LEVEL_INFO,
                        "Minimalistic update sequence - bootloader first (skip switch)");
            bootloader(false);
            app(true);
            break;
        case Flasher::UpdateApplication:
            UPDATER_LOG(LOG_LEVEL_INFO,
                        "Minimalistic update sequence - application first (skip switch)");
            app(false);
            bootloader(true);
            break;
        // Also takes the modes not named above, and plans both switches since nothing can be
        // assumed about the current mode.
        default:
            UPDATER_LOG(LOG_LEVEL_INFO, "Minimalistic update sequence - application first");
            app(true);
            bootloader(true);
            break;
    }
    peripherals(progress);
}

}  // namespace KDX
