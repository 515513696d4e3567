/*
 * Runs one update in two halves that meet in the members. The constructor subscribes to the
 * transfer's events, checks the battery and starts the transfer, whose answer gives the descriptor
 * and package id. The second half, finish(), uses the descriptor to pick out its own events and
 * later to recognise the running image, and the package id to select what is installed. Failures
 * travel as Error exceptions up to finish(), which puts the worker's states back before it
 * reports. Progress reports also enforce the time limit of the whole update.
 */
#include "resources/firmware/KofFwUpdate.h"

#include "core/common/DebugLog.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwareTransfer.h"

#include <algorithm>

namespace KDX {
namespace {

// Compared both with the mode the watch answers itself and with the mode in the service's own
// device information; the update ends only when both show it.
constexpr int kApplicationMode = 5;
constexpr std::uint32_t kDeviceAttempts = 3;
// The part of the client's progress bar that the transfer fills; the installation fills the rest.
// A transfer at 50 percent is reported as 10 with this share, and as 42 over BLE, since 42.5 is
// cut to a whole number.
constexpr double kTransferShare = 0.2;
constexpr double kBleTransferShare = 0.85;
// The install ramp counts in whole steps of this share of its length (a second by default).
constexpr int kRampSteps = 420;
// Both ways a stop is noticed, an interrupted collector and a pause cut short, report this same
// text to the client.
const char kStopped[] = "The service stops";

#define KOF_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

const std::set<Status> kAccepted = {OK, CREATED, ACCEPTED, BAD_GATEWAY, GATEWAY_TIMEOUT};

}  // namespace

// With no message given, the text is the bare status number, so what() still tells a log or a
// report something.
KofFwUpdate::Error::Error(Status status)
    : std::runtime_error(std::to_string(static_cast<std::uint64_t>(status))), mStatus(status) {}

KofFwUpdate::Error::Error(Status status, const std::string& message)
    : std::runtime_error(message), mStatus(status) {}

// A BLE update gets 45 minutes instead of the default 20; the other waits stay at their defaults.
KofFwUpdate::Timing KofFwUpdate::Timing::forConnection(LT::ConnectionType type) {
    Timing timing;
    if (type == LT::ConnectionType::Ble) timing.updateTimeout = std::chrono::milliseconds(2700000);
    return timing;
}

// Starts from the defaults, not from this object, so a wait added to Timing has to be scaled here
// too or its configured value is lost.
KofFwUpdate::Timing KofFwUpdate::Timing::scaled() const {
    Timing timing;
    timing.checkInterval = scaledWait(checkInterval);
    timing.updateTimeout = scaledWait(updateTimeout);
    timing.restartTimeout = scaledWait(restartTimeout);
    timing.transferEventTimeout = scaledWait(transferEventTimeout);
    timing.installRamp = scaledWait(installRamp);
    return timing;
}

KofFwUpdate::KofFwUpdate(const Server* server, std::shared_ptr<LT::Lattice> lattice,
                         std::shared_ptr<FirmwareUpdateReport> client,
                         std::weak_ptr<ConnectedDevices> connectedDevices, std::string serial,
                         LT::ConnectionType type, const std::string& path, int minimumBattery,
                         bool backupRestore, bool goodForCurrent, Timing timing)
    : mLattice(std::move(lattice)),
      mClient(std::move(client)),
      mConnectedDevices(std::move(connectedDevices)),
      mSerial(std::move(serial)),
      mType(type),
      mBackupRestore(backupRestore),
      mGoodForCurrent(goodForCurrent),
      mTiming(timing),
      // The same path the Transfer node publishes under, from the configured API root.
      mCollector(server, FirmwareTransfer::transferPath() + "/" + mSerial + "/Status", OK,
                 kSubscribeTimeoutMs),
      mStartTime(Clock::now()) {
    // The collector is already subscribed at this point, so an event sent as soon as the transfer
    // starts is not missed. The battery check comes before the transfer so that a refused watch
    // has no image moved to it. An Error from either call leaves the constructor, and no object
    // exists to finish.
    checkDeviceBatteryLevel(minimumBattery);
    startTransfer(server, path);
}

KofFwUpdate::~KofFwUpdate() = default;

// Refuses only a level strictly below the minimum: with a minimum of 20, a watch at 19 is refused
// and one at 20 goes on.
void KofFwUpdate::checkDeviceBatteryLevel(int minimum) {
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate::checkDeviceBatteryLevel");
    LT::Sync<JsonBody> sync(mLattice, kAccepted, kDeviceAttempts, 0);
    const auto answer =
        sync.get("/net/" + mSerial + "/Device/Power/BatteryLevel", "", kDeviceTimeoutMs);
    // Only a level read is a reason to refuse; a watch that cannot tell is updated.
    if (answer.status() == OK && answer.mBody["Content"].int_value() < minimum) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate battery level too low for device %s",
                mSerial.c_str());
        throw Error(FORBIDDEN);
    }
}

void KofFwUpdate::startTransfer(const Server* server, const std::string& path) {
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate::startTransfer");
    SyncInternal<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server);
    const auto answer = sync.post(
        FirmwareTransfer::transferPath() + "/" + mSerial,
        ltjson::Json(ltjson::Json::object{{"FirmwareFileURI", path}}).dump(), kTransferTimeoutMs);
    // ACCEPTED is as good as OK here, because the outcome of the transfer arrives later through
    // the events. Any other status is passed on unchanged in the Error.
    if (answer.status() != OK && answer.status() != ACCEPTED) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate failed to start transfer for device %s",
                mSerial.c_str());
        throw Error(answer.status());
    }
    // These two values tie the rest of the update to this transfer, so they have to be set before
    // finish() runs.
    mDescriptor = answer.mBody["Descriptor"].string_value();
    mPackageId = static_cast<std::uint32_t>(answer.mBody["PackageId"].uint_value());
}

// Each path through the try and its handlers puts the worker back to ready and idle first and
// reports afterwards, so the client hears of the end when the device is no longer marked as
// updating.
void KofFwUpdate::finish(DeviceWorker& worker) {
    const auto reset = [&worker] {
        worker.setConnectionState(DeviceWorker::kReady);
        worker.setWorkerState(DeviceWorker::kIdle);
    };
    // The service's stop ends the waits for the transfer's events, as it does the pauses.
    const DeviceWorker::StopHook stopHook = worker.onStop([this] { mCollector.interrupt(); });
    try {
        worker.setWorkerState(DeviceWorker::kFirmwareUpdate);
        finishTransfer();
        // Set only after the transfer has completed and before the package is selected, so the
        // state covers the time in which the watch restarts.
        worker.setConnectionState(DeviceWorker::kNoWakeUp);
        applyUpdate();
        waitForUpdateToInstall(worker);
        reset();
        // report() swallows what the client throws; otherwise a failed success report would land
        // in the handlers below and the client would be told of a failure as well.
        report(FirmwareUpdateReport::kUpdateOk, "");
    } catch (const Error& e) {
        reset();
        // A failed update may leave the watch outside application mode or not answering, and both
        // read as false here. The worker is then told that the device is lost. This question has
        // its own try so that its failure cannot prevent the report.
        try {
            // A device of a service that stops is going anyway: nothing to ask it.
            if (!worker.jobsStopping() && !isDeviceInApplicationMode()) worker.deviceLost(mSerial);
        } catch (const std::exception& lost) {
            KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate::finish: %s", lost.what());
        }
        report(FirmwareUpdateReport::kUpdateFailedWithError, e.what());
    } catch (const std::exception& e) {
        // Whatever else went wrong, the client learns the update ended.
        reset();
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate::finish: %s", e.what());
        report(FirmwareUpdateReport::kUpdateFailedWithError, e.what());
    } catch (...) {
        reset();
        report(FirmwareUpdateReport::kUpdateFailedWithError, "Unknown error");
    }
}

// Without a client the end of the update goes unreported, which is no error.
void KofFwUpdate::report(int result, const std::string& details) {
    if (!mClient) return;
    try {
        mClient->firmwareUpdateFinished(result, mSerial, details);
    } catch (const std::exception& e) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate::finish: report failed: %s", e.what());
    } catch (...) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate::finish: report failed");
    }
}

void KofFwUpdate::finishTransfer() {
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate::finishTransfer for device %s", mSerial.c_str());
    // Wraps each body in an optional, so that an empty optional remains free to mean that nothing
    // was received.
    const auto event = [](const Collector::Result& result) {
        return boost::optional<ltjson::Json>(result.mBody);
    };
    const auto waitMs = static_cast<std::uint64_t>(mTiming.transferEventTimeout.count());
    for (;;) {
        // The wait starts afresh with each call, so the limit applies to the silence between two
        // events and not to the length of the transfer.
        const auto received = mCollector.collect(event, waitMs);
        if (!received) {
            // A stop and a silence both come back empty; the collector's flag tells them apart,
            // and the client gets a different status and text for each.
            if (mCollector.interrupted()) throw Error(SERVICE_UNAVAILABLE, kStopped);
            KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate transfer event timeout for device %s",
                    mSerial.c_str());
            throw Error(REQUEST_TIMEOUT, "Transfer event timeout");
        }
        const ltjson::Json& body = (*received)["Body"];
        // The serial alone is not enough: an event about another image for the same watch carries
        // another descriptor and must not end this transfer or move its progress.
        if (body["Serial"].string_value() != mSerial ||
            body["Descriptor"].string_value() != mDescriptor) {
            KOF_LOG(LOG_LEVEL_ERROR, "Unexpected event %s when transferring image %s to device %s",
                    received->dump().c_str(), mDescriptor.c_str(), mSerial.c_str());
            continue;
        }
        if (body["Completed"].bool_value()) {
            KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate transfer completed for device %s",
                    mSerial.c_str());
            return;
        }
        // Completion is tested first, so a numeric Result matters only in an event that is not
        // completed, and it means failure. The text joins the three values: Result 3, ErrorCode 12
        // and details "no space" give "3/12/no space".
        if (body["Result"].type() == ltjson::Json::NUMBER) {
            KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate transfer failed for device %s", mSerial.c_str());
            throw Error(SERVICE_UNAVAILABLE, std::to_string(body["Result"].uint_value()) + "/" +
                                                 std::to_string(body["ErrorCode"].uint_value()) +
                                                 "/" + body["ErrorDetails"].string_value());
        }
        reportProgress(static_cast<int>(body["ProgressPercentage"].int_value()));
    }
}

// Turns a percentage into the client's overall progress and is also the place where the time limit
// of the update is enforced, so a loop that relies on that limit has to keep calling it. The limit
// is checked even when there is no client.
void KofFwUpdate::reportProgress(int percent) {
    const auto now = Clock::now();
    if (now - mStartTime > mTiming.updateTimeout) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate timeout for device %s", mSerial.c_str());
        throw Error(REQUEST_TIMEOUT, "Update timeout");
    }
    const double share = mType == LT::ConnectionType::Ble ? kBleTransferShare : kTransferShare;
    int value = static_cast<int>(percent * share);
    // While the image is still moving, 100 percent means just the transfer's share. Once
    // applyUpdate() has set the start of the installation, time adds the rest, since no progress
    // of the installation itself is read.
    if (percent == 100 && mInstallStart != Clock::time_point{}) {
        const auto ramp = std::max<std::chrono::milliseconds::rep>(1, mTiming.installRamp.count());
        // The steps are 1000 ms for the default ramp of 420000 ms. After 210500 ms the elapsed
        // time is rounded down to 210000, half the ramp, so a share of 0.2 gives 20 + 40 = 60. The
        // lower bounds of 1 prevent a division by zero when the ramp is scaled very short, and the
        // fraction stops at 1.0.
        const auto step = std::max<std::chrono::milliseconds::rep>(1, ramp / kRampSteps);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - mInstallStart).count();
        const double fraction = std::min(1.0, static_cast<double>(elapsed / step * step) / ramp);
        value += static_cast<int>((1 - share) * 100 * fraction);
    }
    if (mClient) mClient->firmwareUpdateProgress(value, mSerial);
}

void KofFwUpdate::applyUpdate() {
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate::applyUpdate for device %s", mSerial.c_str());
    // Taken before the request, so the restart already counts in the ramp: if the first report
    // after it comes 42 seconds from here, it shows 28 and not 20 with the default timing and
    // share.
    mInstallStart = Clock::now();
    LT::Sync<JsonBody> sync(mLattice, kAccepted, kDeviceAttempts, 0);
    const ltjson::Json body =
        ltjson::Json::object{{"packageId", static_cast<unsigned long long>(mPackageId)},
                             {"forceUpdate", true},
                             {"restoreDefaults", !mBackupRestore},
                             {"goodForCurrent", mGoodForCurrent}};
    const auto answer =
        sync.put("/net/" + mSerial + "/Update/Select", body.dump(), kDeviceTimeoutMs);
    if (answer.status() != OK) {
        const std::string name = getStatus(answer.status());
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate failed to apply update to device %s: %s",
                mSerial.c_str(), name.c_str());
        throw Error(answer.status(), "Failed to apply update: " + name);
    }
}

// Works in two phases, because a watch that has not restarted yet is still in application mode and
// would look finished. It must first be seen to leave that mode, and only then is its return
// waited for.
void KofFwUpdate::waitForUpdateToInstall(DeviceWorker& worker) {
    const auto pause = [this, &worker] {
        if (!worker.pause(mTiming.checkInterval)) throw Error(SERVICE_UNAVAILABLE, kStopped);
    };
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate::waitForUpdateToInstall for device %s", mSerial.c_str());
    const auto begin = Clock::now();
    bool left = false;
    // The pause comes before the look, so the watch is asked at least once however short the
    // time-out. No progress is reported in this phase, so the restart time-out is what bounds it.
    do {
        pause();
        if (!isDeviceInApplicationMode()) {
            left = true;
            break;
        }
        KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate device %s still in application mode", mSerial.c_str());
    } while (Clock::now() - begin <= mTiming.restartTimeout);
    if (!left) {
        KOF_LOG(LOG_LEVEL_ERROR, "KofFwUpdate restart timeout for device %s", mSerial.c_str());
        throw Error(REQUEST_TIMEOUT, "Restart timeout");
    }

    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate for device %s: device restarted", mSerial.c_str());
    // No limit of its own: every progress report checks the update's time-out.
    bool installed = false;
    for (;;) {
        pause();
        if (!installed) {
            // The image is asked for only once application mode is back. The result is kept in
            // installed, so later rounds no longer ask the watch and wait just for the service's
            // own device information.
            if (isDeviceInApplicationMode() && isUpdatedImageRunningInDevice()) {
                KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate update installed for device %s",
                        mSerial.c_str());
                installed = true;
            } else {
                reportProgress(100);
                continue;
            }
        }
        if (isDeviceInfoUpdated()) break;
        reportProgress(100);
    }
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate update completed for device %s", mSerial.c_str());
}

bool KofFwUpdate::isDeviceInApplicationMode() {
    // One attempt and no extra accepted statuses, unlike the other requests: a watch that does not
    // answer is expected while it restarts and counts as being out of application mode.
    LT::Sync<JsonBody> sync(mLattice, {}, 1, 0);
    const auto answer = sync.get("/net/" + mSerial + "/Device/System/Mode", "", kDeviceTimeoutMs);
    if (answer.status() != OK) {
        KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate for device %s got %s when getting /Device/System/Mode",
                mSerial.c_str(), getStatus(answer.status()).c_str());
        return false;
    }
    const ltjson::Json& current = answer.mBody["Content"]["current"];
    if (current.type() != ltjson::Json::NUMBER) {
        KOF_LOG(LOG_LEVEL_ERROR,
                "KofFwUpdate for device %s got unexpected /Device/System/Mode response: %s",
                mSerial.c_str(), answer.mBody.dump().c_str());
        return false;
    }
    if (current.int_value() == kApplicationMode) return true;
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate device %s not in application mode (%d)", mSerial.c_str(),
            static_cast<int>(current.int_value()));
    return false;
}

bool KofFwUpdate::isUpdatedImageRunningInDevice() {
    LT::Sync<JsonBody> sync(mLattice, kAccepted, kDeviceAttempts, 0);
    const auto answer = sync.get("/net/" + mSerial + "/Update/Info", "", kDeviceTimeoutMs);
    if (answer.status() != OK) {
        KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate for device %s got %s when getting /Update/Info",
                mSerial.c_str(), getStatus(answer.status()).c_str());
        return false;
    }
    // The descriptor and the state must match in the same entry. An entry for this image in
    // another state means that the installation is not finished, and the caller asks again after
    // its pause.
    for (const auto& entry : answer.mBody["Content"]["data"].array_items()) {
        const ltjson::Json& state = entry["state"];
        if (entry["metadata"]["descriptor"].string_value() == mDescriptor &&
            state.type() == ltjson::Json::NUMBER &&
            (state.int_value() == 1 || state.int_value() == 5)) {
            return true;
        }
    }
    KOF_LOG(LOG_LEVEL_INFO, "KofFwUpdate update not yet installed for device %s", mSerial.c_str());
    return false;
}

// Looks at what the service knows and sends no request to the watch. A device list that is gone or
// a watch that is not connected yet gives false, so the caller keeps waiting until the time limit
// of the update.
bool KofFwUpdate::isDeviceInfoUpdated() const {
    const auto devices = mConnectedDevices.lock();
    if (!devices) return false;
    const auto device = devices->findDevice(mSerial, true);
    if (!device) return false;
    const ltjson::Json& mode = device->getDeviceInfo()["Mode"];
    return mode.type() == ltjson::Json::NUMBER && mode.int_value() == kApplicationMode;
}

}  // namespace KDX
