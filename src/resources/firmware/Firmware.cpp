/*
 * Starts the firmware update of one connected device and picks the route for it. A POST and a
 * direct call of startFWUpdate both reserve the device's serial and then meet in dispatch, which
 * goes by device type to the legacy service or to a probe of the device that decides between a KOF
 * image and a zip package. The reservation covers the time until the worker's state shows the
 * update, and every route hands over from the one to the other. Refusals come back at once as
 * error responses, while the update itself runs as a job on the device's worker. The KOF timings
 * and the set of reserved serials share one mutex.
 */
#include "resources/firmware/Firmware.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/FirmwareUpdateResult.h"
#include "core/common/Paths.h"
#include "core/kdx/FirmwareListenerRegistry.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/Lattice.h"
#include "platform/file/RegularFile.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/firmware/DeviceUpdater.h"
#include "resources/firmware/FirmwareChecker.h"
#include "resources/firmware/FirmwareStatus.h"
#include "resources/firmware/FirmwareTransfer.h"
#include "resources/firmware/FirmwareVersion.h"
#include "resources/firmware/KofFwUpdate.h"
#include "resources/firmware/LegacyFirmwareService.h"

#include <cstdint>
#include <exception>
#include <limits>

namespace KDX {
namespace {

// A macro and not a function, because __FILE__ and __LINE__ must name the place that logs.
#define FW_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

const char* const kBusy = "Device is busy.";
const char* const kInternalMissing = "Internal resources missing.";

Response refuse(Status status, std::string text) {
    return Response::makeError(status, std::move(text));
}

// The job state is set back only by the one who set it.
void giveBack(DeviceWorker& worker) {
    worker.changeWorkerState(DeviceWorker::kFirmwareUpdate, DeviceWorker::kIdle);
}

}  // namespace

// The serial stays in the owner's mReserved for as long as this object lives. The owner is held
// weakly because a job can carry the reservation and outlast the node; there is then no set left
// to clean.
class Firmware::Reservation {
public:
    Reservation(std::weak_ptr<Firmware> owner, std::string serial)
        : mOwner(std::move(owner)), mSerial(std::move(serial)) {}
    // release locks mMutex, which is not recursive, so the last Hold must not be dropped by a
    // thread that has that mutex locked.
    ~Reservation() {
        if (const auto owner = mOwner.lock()) owner->release(mSerial);
    }
    // A copy would release the serial in its own destructor while the first object still counts on
    // it. Sharing goes through Hold instead.
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    std::weak_ptr<Firmware> mOwner;
    std::string mSerial;
};

Firmware::Firmware(const Server* server, std::shared_ptr<LegacyFirmwareService> service,
                   std::weak_ptr<ConnectedDevices> connectedDevices,
                   std::weak_ptr<LT::Lattice> lattice,
                   std::shared_ptr<LT::FirmwareProvider> provider,
                   std::shared_ptr<FirmwareChecker> checker)
    : ServerNode("Firmware", server),
      mService(std::move(service)),
      mChecker(std::move(checker)),
      mProvider(std::move(provider)),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(std::move(lattice)) {}

Firmware::~Firmware() = default;

// Without a factory the zip route answers INTERNAL_SERVER_ERROR; the legacy and KOF routes do not
// need one.
void Firmware::setUpdaterFactory(UpdaterFactory factory) { mUpdaterFactory = std::move(factory); }

// Has an effect only before registerFinished, which applies the setup once to the transfer it
// makes.
void Firmware::setTransferSetup(std::function<void(FirmwareTransfer&)> setup) {
    mTransferSetup = std::move(setup);
}

// The three timing setters act on KOF updates started afterwards: updateKofCompatibleDevice copies
// the values under the same mutex, and a running update keeps its copy.
void Firmware::setKofUpdateCheckInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> guard(mMutex);
    mCheckInterval = interval;
}

void Firmware::setKofUpdateTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> guard(mMutex);
    mUpdateTimeout = timeout;
}

void Firmware::setKofRestartTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> guard(mMutex);
    mRestartTimeout = timeout;
}

void Firmware::registerFinished() {
    createChild(std::make_shared<FirmwareVersion>(getServer(), mChecker));
    const auto status = std::make_shared<FirmwareStatus>(getServer());
    createChild(status);
    if (mService) {
        const auto client = mService->getClient().lock();
        // The client is asked at run time whether it also keeps listeners. If it does not, the
        // Status child still exists but is not registered for the events.
        if (const auto registry = std::dynamic_pointer_cast<FirmwareListenerRegistry>(client)) {
            // Handed over as a weak pointer, so the registration alone does not keep the status
            // node alive.
            registry->appendFirmwareListener(std::weak_ptr<FirmwareListener>(status));
        }
    }
    auto transfer = std::make_shared<FirmwareTransfer>(
        getServer(), mConnectedDevices, mLattice,
        std::make_shared<FirmwareTransfer::TransporterStorage>());
    // Runs before the transfer becomes a child, so that it is set up by the time it can be reached
    // through the tree.
    if (mTransferSetup) mTransferSetup(*transfer);
    createChild(transfer);
}

std::shared_ptr<ConnectedDevices> Firmware::findConnectedDevices() {
    // The cast gives null when the node at that path is of another class; post turns null into
    // BAD_REQUEST.
    return std::dynamic_pointer_cast<ConnectedDevices>(
        find(Vellum::getApiRoot() + "/ConnectedDevices", true));
}

// Null means refused, with the reason in `refused`. On success `refused` is left untouched, so
// callers test the returned Hold and not the response.
Firmware::Hold Firmware::reserve(const std::shared_ptr<Device>& device, Response& refused) {
    const std::string serial = device->getSerial();
    std::lock_guard<std::mutex> guard(mMutex);
    // The test and the taking are one step, so that two requests never both start.
    if (device->getWorkerState() != DeviceWorker::kIdle || mReserved.count(serial) != 0) {
        refused = refuse(CONFLICT, kBusy);
        return nullptr;
    }
    mReserved.insert(serial);
    // shared_from_this needs the node to be owned by a shared_ptr already, so no update can be
    // started from its constructor.
    return std::make_shared<Reservation>(std::static_pointer_cast<Firmware>(shared_from_this()),
                                         serial);
}

void Firmware::release(const std::string& serial) {
    std::lock_guard<std::mutex> guard(mMutex);
    mReserved.erase(serial);
}

Response Firmware::post(const Header&, const ltjson::Json& body) {
    const auto devices = findConnectedDevices();
    if (!devices) return refuse(BAD_REQUEST, kInternalMissing);
    Response answer;
    const auto device = devices->findDevice(body["Serial"].string_value(), answer, true);
    // An answer filled in by the lookup goes back as it stands, ahead of the plain "not found" for
    // a null device.
    if (!answer.empty()) return answer;
    if (!device) return refuse(BAD_REQUEST, "Device Not Found.");

    Response refused;
    // Reserved before the file is looked at, so a busy device answers CONFLICT even when the path
    // is bad as well. Each later return drops the local Hold and with it the reservation, unless a
    // route has taken it over.
    Hold hold = reserve(device, refused);
    if (!hold) return refused;

    std::string path = body["FirmwareFileURI"].string_value();
    Util::deSlash(path);
    for (auto at = path.find("file://"); at != std::string::npos; at = path.find("file://")) {
        path.erase(at, 7);
    }
    // Only a regular file goes on: a pipe, a device or a directory would hold the update's
    // read for ever or give it nothing to read. Opening it does not block.
    const RegularFile::Outcome found =
        RegularFile::check(path, std::numeric_limits<std::uint64_t>::max());
    // The check was given the largest possible limit, so size does not matter here; updateLegacy
    // sets its own limit.
    if (found == RegularFile::Outcome::kMissing || found == RegularFile::Outcome::kNotRegular) {
        return refuse(FORBIDDEN, "FirmwareFileURI missing or file does not exist.");
    }

    // Anything but a real boolean counts as true: a missing field or the number 0 still asks for
    // backup and restore, and only an explicit false turns it off.
    const ltjson::Json& backup = body["BackupRestore"];
    return dispatch(hold, device, path, body["ForcedPeripheralUpdate"].bool_value(),
                    static_cast<std::uint32_t>(body["MinimumBatteryCharge"].int_value()),
                    backup.type() == ltjson::Json::BOOL ? backup.bool_value() : true,
                    body["GoodForCurrent"].bool_value());
}

// The way in for callers that already hold the device. Unlike post it strips no scheme and does
// not test the file, so it expects a plain path to a regular file.
Response Firmware::startFWUpdate(const std::shared_ptr<Device>& device, const std::string& path,
                                 bool forcedPeripheralUpdate, std::uint32_t minimumBatteryCharge,
                                 bool backupRestore, bool goodForCurrent) {
    if (!device) return refuse(INTERNAL_SERVER_ERROR, kInternalMissing);
    Response refused;
    Hold hold = reserve(device, refused);
    if (!hold) return refused;
    return dispatch(hold, device, path, forcedPeripheralUpdate, minimumBatteryCharge, backupRestore,
                    goodForCurrent);
}

Response Firmware::dispatch(Hold& hold, const std::shared_ptr<Device>& device,
                            const std::string& path, bool forcedPeripheralUpdate,
                            std::uint32_t minimumBatteryCharge, bool backupRestore,
                            bool goodForCurrent) {
    if (!mService || !device->valid()) return refuse(INTERNAL_SERVER_ERROR, kInternalMissing);
    // Asked for before the route is chosen: without a client no update starts on any route, though
    // only the legacy one is handed this pointer.
    const auto client = mService->getClient().lock();
    if (!client) return refuse(INTERNAL_SERVER_ERROR, "Internal resource (client) missing.");
    // The numbers alone choose the route. A type not listed is refused before any worker state has
    // changed, so only the reservation has to go, and it goes with the caller's Hold.
    switch (static_cast<std::uint32_t>(device->getType())) {
        case 1:
            return updateLegacy(hold, device, client, path, backupRestore);
        case 2:
        case 3:
        case 6:
        case 7:
            return updateNextgen(hold, device, path, forcedPeripheralUpdate, minimumBatteryCharge,
                                 backupRestore, goodForCurrent);
        default:
            return refuse(BAD_REQUEST, "Unsupported device for firmwareupdate.");
    }
}

Response Firmware::updateLegacy(Hold& hold, const std::shared_ptr<Device>& device,
                                const std::shared_ptr<FirmwareUpdateReport>& client,
                                const std::string& path, bool backupRestore) {
    // The image is read whole on the worker: a larger file is refused before that.
    if (RegularFile::check(path, Vellum::kMaxKfiImageSize) == RegularFile::Outcome::kTooLarge) {
        return refuse(REQUEST_TOO_LARGE, "File in \"" + path + "\" is too large");
    }
    // Taken the way a request reserves a legacy device, so that only one of them wins.
    if (!device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kFirmwareUpdate)) {
        return refuse(CONFLICT, kBusy);
    }
    // The worker's state keeps others away now.
    hold.reset();
    const std::string serial = device->getSerial();
    // Weak, so that a queued or running job does not keep the client alive; if it has gone by
    // then, the failure is only logged.
    const std::weak_ptr<FirmwareUpdateReport> weakClient = client;
    // The job owns the service and copies of the strings, and does not capture the node, which may
    // therefore go away while the update runs. Each way out sets kIdle, because reserve refuses a
    // device in any other state.
    auto job = [service = mService, weakClient, serial, path, backupRestore](DeviceWorker& worker) {
        try {
            // The service reports progress and the end through the client itself.
            service->updateFirmware(serial, path, backupRestore);
            worker.setWorkerState(DeviceWorker::kIdle);
        } catch (const std::exception& e) {
            FW_LOG(LOG_LEVEL_ERROR, "Firmware::updateLegacy: %s", e.what());
            // Idle comes before the report, so that whoever hears of the end finds the device free
            // for the next update.
            worker.setWorkerState(DeviceWorker::kIdle);
            if (const auto reportTo = weakClient.lock()) {
                reportTo->firmwareUpdateFinished(Vellum::FIRMWARE_UPDATE_UNKNOWN_ERROR, serial, "");
            }
        } catch (...) {
            // Something thrown that is no std::exception has no text to log, but it must free the
            // worker and report the end just the same.
            FW_LOG(LOG_LEVEL_ERROR, "Firmware::updateLegacy: unknown exception");
            worker.setWorkerState(DeviceWorker::kIdle);
            if (const auto reportTo = weakClient.lock()) {
                reportTo->firmwareUpdateFinished(Vellum::FIRMWARE_UPDATE_UNKNOWN_ERROR, serial, "");
            }
        }
    };
    try {
        return device->startWorking(DeviceWorker::kFirmwareUpdate, std::move(job));
    } catch (...) {
        // The reservation is gone by now, so the worker's state alone marks the device as busy.
        // Left set with no job to clear it, it would have later requests refused.
        giveBack(*device);
        throw;
    }
}

Response Firmware::updateNextgen(Hold& hold, const std::shared_ptr<Device>& device,
                                 const std::string& path, bool forcedPeripheralUpdate,
                                 std::uint32_t minimumBatteryCharge, bool backupRestore,
                                 bool goodForCurrent) {
    Header probe;
    probe.mUri = "/Update/Info";
    // Asks the device itself, on the caller's thread and with the reservation still held. OK means
    // the KOF route and NOT_FOUND the zip package; any other status proves neither, so the update
    // is refused rather than guessed at.
    const Status status = device->get(probe, "").status();
    if (status == OK) {
        return updateKofCompatibleDevice(hold, device, path, minimumBatteryCharge, backupRestore,
                                         goodForCurrent);
    }
    if (status == NOT_FOUND) {
        return updateNextgenWithZip(hold, device, path, forcedPeripheralUpdate,
                                    minimumBatteryCharge, backupRestore);
    }
    return refuse(SERVICE_UNAVAILABLE,
                  "Unexpected KOF compatibility check result: " + getStatus(status));
}

// Unlike the other two routes, this one leaves the worker idle here and keeps the reservation
// until the job runs.
Response Firmware::updateKofCompatibleDevice(Hold& hold, const std::shared_ptr<Device>& device,
                                             const std::string& path,
                                             std::uint32_t minimumBatteryCharge, bool backupRestore,
                                             bool goodForCurrent) {
    const std::string serial = device->getSerial();
    FW_LOG(LOG_LEVEL_INFO, "Updating KOF compatible device %s with %s", serial.c_str(),
           path.c_str());
    const LT::ConnectionType type = device->getType();
    KofFwUpdate::Timing timing;
    {
        // Locked just for the copy, so building the update does not hold up other requests. BLE
        // gets its own, longer limit: by default 2700000 ms, or 45 minutes, against 20 minutes for
        // the others.
        std::lock_guard<std::mutex> guard(mMutex);
        timing.checkInterval = mCheckInterval;
        timing.updateTimeout = type == LT::ConnectionType::Ble ? mBleUpdateTimeout : mUpdateTimeout;
        timing.restartTimeout = mRestartTimeout;
    }
    std::shared_ptr<KofFwUpdate> update;
    try {
        // The charge is unsigned but passed on as an int, so it is capped first: 4294967295
        // becomes 2147483647 instead of turning negative.
        update = std::make_shared<KofFwUpdate>(
            getServer(), mLattice.lock(), mService ? mService->getClient().lock() : nullptr,
            mConnectedDevices, serial, type, path,
            static_cast<int>(std::min<std::uint32_t>(minimumBatteryCharge, 0x7fffffff)),
            backupRestore, goodForCurrent, timing.scaled());
    } catch (const KofFwUpdate::Error& e) {
        // The constructor reports a refusal by throwing, and its status becomes the answer. No job
        // exists yet, so the caller's Hold frees the device.
        return Response(e.getStatusCode(), {}, {}, {});
    }
    // The update takes the worker itself once it runs; until then the reservation holds the
    // device. Taken here, a moment before the update would, so that no gap opens between them.
    device->startWorking(DeviceWorker::kIdle,
                         [update, held = std::move(hold)](DeviceWorker& worker) mutable {
                             // The state must change before the reservation goes. The other way
                             // round, a request in between would find the device idle and not
                             // reserved, and start a second update.
                             worker.setWorkerState(DeviceWorker::kFirmwareUpdate);
                             held.reset();
                             update->finish(worker);
                         });
    return Response(ACCEPTED, {}, {}, {});
}

Response Firmware::updateNextgenWithZip(Hold& hold, const std::shared_ptr<Device>& device,
                                        const std::string& path, bool forcedPeripheralUpdate,
                                        std::uint32_t minimumBatteryCharge, bool backupRestore) {
    // This test and the next come before the worker's state is taken, so a plain return is enough.
    if (device->getType() == LT::ConnectionType::Ble) {
        return refuse(BAD_REQUEST, "BLE not supported");
    }
    if (!mUpdaterFactory) return refuse(INTERNAL_SERVER_ERROR, kInternalMissing);
    if (!device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kFirmwareUpdate)) {
        return refuse(CONFLICT, kBusy);
    }
    // The worker's state keeps others away now.
    hold.reset();
    // From here on every way out that starts no job gives the worker back.
    struct GiveBack {
        DeviceWorker* worker;
        // Runs on early returns and on exceptions alike, for example when the factory or prepare
        // throws.
        ~GiveBack() {
            if (worker) giveBack(*worker);
        }
    } guard{device.get()};

    std::weak_ptr<FirmwareUpdateReport> client;
    if (mService) client = mService->getClient();
    const auto updater = mUpdaterFactory(device.get(), getServer(), client, mProvider);
    if (!updater) return refuse(INTERNAL_SERVER_ERROR, kInternalMissing);
    FW_LOG(LOG_LEVEL_INFO, "Firmware update for lattice device started.");
    DeviceWorker* worker = device.get();
    // The parameters go in before prepare and update. The callback is what sets the worker idle
    // after the update, as the job below does not; it holds a plain pointer and so may be called
    // only while the device exists.
    updater->setUpdateParams(device->getSerial(), path, forcedPeripheralUpdate,
                             minimumBatteryCharge, backupRestore,
                             [worker] { worker->setWorkerState(DeviceWorker::kIdle); });
    // Runs on the caller's thread, so a package or device that does not fit is answered directly
    // and not through a later report.
    const Response prepared =
        updater->prepare(device->getDeviceInfo()["hwCompatibilityId"].string_value());
    if (prepared.status() != OK) return prepared;
    // The job shares ownership of the updater, which would otherwise be destroyed when this method
    // returns.
    const Response started = device->startWorking(DeviceWorker::kFirmwareUpdate,
                                                  [updater](DeviceWorker&) { updater->update(); });
    // Disarmed only once startWorking has returned: if it throws, the guard still frees the
    // worker. From here on that is left to the updater's callback.
    guard.worker = nullptr;
    return started;
}

}  // namespace KDX
