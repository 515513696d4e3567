/*
 * Carries out the steps of a zip-package update: switching the watch's mode, erasing a flash area,
 * flashing one image and updating peripherals. A caller runs a step through operator(), which
 * calls the virtual step() and then looks at the worker, so a lost device overrides whatever the
 * step answered. The steps command the watch through a shared Flasher and wait for it through a
 * raw DeviceWorker pointer, which has to outlive them. PeripheralUpdate owns a Switch and falls
 * back on it when its first try fails.
 */
#include "resources/firmware/FirmwareSequencer.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/Filesystem.h"
#include "resources/devices/DeviceWorker.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace KDX {
namespace LT {
namespace FirmwareSequencer {

namespace {

constexpr const char* kResetAttemptsKey = "firmwareUpdateConnectionResetAttempts";
constexpr int kMaxResetAttempts = 10;

// A success that carries nothing: the only answer that ends a mode switch.
bool plainOk(const Response& r) {
    // A body, location or error text makes even an OK answer count as a failed switch, which leads
    // to a reset or another pass in step().
    return r.status() == OK && r.message().empty() && r.location().empty() && r.errorText().empty();
}

// How many serial-port resets one mode switch may try.
int resetAttempts() {
    int attempts = 1;
    try {
        attempts = Vellum::Settings::getSettings().get<int>(kResetAttemptsKey, 1);
    } catch (const std::exception&) {
        attempts = 1;
    }
    if (attempts < 0) {
        // A negative count would otherwise never reach zero: no resets at all.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareSequencer::Switch: %s is negative (%d), taken as 0",
                     kResetAttemptsKey, attempts);
        attempts = 0;
    }
    if (attempts > kMaxResetAttempts) {
        // Each reset waits for the watch: a huge count would hold the device for days.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareSequencer::Switch: %s is %d, taken as %d", kResetAttemptsKey,
                     attempts, kMaxResetAttempts);
        attempts = kMaxResetAttempts;
    }
    // The result lies in 0 to 10: -3 becomes 0, 25 becomes 10.
    return attempts;
}

}  // namespace

// ---- Seq ----

Seq::Seq(std::shared_ptr<Flasher> flasher, DeviceWorker* worker)
    : mFlasher(std::move(flasher)), mWorker(worker) {}

Seq::~Seq() = default;

Response Seq::operator()() {
    // The step runs to its end before the connection is looked at, so a device lost meanwhile is
    // reported even when the step answered OK. The step's own error text is kept behind the new
    // message. With a null worker the check is left out.
    Response r = step();
    if (mWorker != nullptr && !mWorker->connected()) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Device disconnected during firmware update: " + r.errorText());
    }
    return r;
}

// ---- SeqFS ----

SeqFS::SeqFS(std::string serial) : SeqFS(std::move(serial), nullptr) {}

// The base gets neither flasher nor worker, so operator() skips its connection check for these
// steps. A null filesystem is replaced by a fresh one.
SeqFS::SeqFS(std::string serial, std::shared_ptr<Filesystem> filesystem)
    : Seq(nullptr, nullptr),
      mFilesystem(filesystem ? std::move(filesystem) : std::make_shared<Filesystem>()),
      mSerial(std::move(serial)) {}

SeqFS::~SeqFS() = default;

void SeqFS::stopWith(DeviceWorker* worker) { mStopWorker = worker; }

// ---- Switch ----

std::uint32_t Switch::scaledSeconds(std::uint32_t seconds) {
    return static_cast<std::uint32_t>(scaledWholeSeconds(std::chrono::seconds(seconds)).count());
}

Switch::Switch(std::shared_ptr<Flasher> flasher, DeviceWorker* worker, Flasher::Mode mode,
               std::uint32_t waitSeconds, std::uint32_t resetWaitSeconds)
    : Seq(std::move(flasher), worker),
      mMode(mode),
      mWait(waitSeconds),
      mResetWait(resetWaitSeconds) {}

std::string Switch::name() const { return std::string("Mode Switch to ") + modeName(mMode); }

// Alternates switchMode() with resetSerialPort() until one of them gives a plain OK or the
// attempts run out. With the default of 1: switch, reset, and if the reset does not already show
// the wanted mode, one last switch with no reset after it. With 0 there is a single switch and its
// answer is final.
Response Switch::step() {
    if (!mWorker || !mFlasher) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Mode switch error");
    }
    int attempts = resetAttempts();
    Response r(Response::kNoStatus, {}, {}, {});
    // attempts + 1 passes at most; every pass but the last may try a serial-port reset.
    for (;;) {
        r = switchMode();
        // A stopping service tries once: each reset and try would wait for a watch it leaves.
        if (mWorker->jobsStopping()) break;
        if (attempts != 0 && !plainOk(r)) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                         "FirmwareSequencer::Switch: Attempting serial port reset");
            r = resetSerialPort();
            if (!plainOk(r)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "FirmwareSequencer::Switch: Serial port reset failed: %s",
                             r.errorText().c_str());
            }
        }
        // A successful reset ends the loop as well, since resetSerialPort() has validated the mode
        // by then.
        if (plainOk(r) || attempts == 0) break;
        --attempts;
    }
    return r;
}

Response Switch::switchMode() {
    if (!mWorker || !mFlasher) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Mode switch error");
    }
    // Up to three commands go out in one call, so a step with one reset attempt can send six. An
    // answer other than ACCEPTED ends the loop at once, as there is no mode change to wait for; a
    // wait that ends without kReady leads to the next try.
    for (int tries = 0; tries < 3; ++tries) {
        // The watch drops off and comes back in the new mode: keep it registered meanwhile.
        mWorker->setConnectionState(DeviceWorker::kWaiting);
        if (mFlasher->switchMode(mMode) != static_cast<int>(ACCEPTED)) break;
        if (mWorker->waitForStateChange(mWait) == DeviceWorker::kReady) break;
        if (mWorker->jobsStopping()) break;
    }
    // The mode is asked for however the loop ended, so a watch that refused the command but is
    // already in mMode still counts as switched.
    return validate();
}

Response Switch::validate() {
    if (!mFlasher) return Response::makeError(INTERNAL_SERVER_ERROR, "Mode switch error");
    // The wanted mode gives a bare OK that plainOk() accepts, Unknown gives INTERNAL_SERVER_ERROR,
    // and another known mode gives GATEWAY_TIMEOUT with both mode names in the text.
    const Flasher::Mode reached = mFlasher->checkMode(mMode);
    if (reached == mMode) return Response(OK, {}, {}, {});
    std::string error;
    Status status;
    if (reached == Flasher::Unknown) {
        status = INTERNAL_SERVER_ERROR;
        error = std::string("Unknown mode, requested ") + modeName(mMode);
    } else {
        status = GATEWAY_TIMEOUT;
        error =
            std::string("Mode switch failure to ") + modeName(mMode) + ", is " + modeName(reached);
    }
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "FirmwareSequencer::Switch::validate error: %s", error.c_str());
    return Response::makeError(status, std::move(error));
}

Response Switch::resetSerialPort() {
    if (!mWorker || !mFlasher) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Mode switch error");
    }
    mWorker->setConnectionState(DeviceWorker::kWaiting);
    mWorker->resetDeviceConnection(mFlasher->getSerial());
    if (mWorker->waitForStateChange(mResetWait) == DeviceWorker::kReady) return validate();
    return Response::makeError(INTERNAL_SERVER_ERROR,
                               "Failed to reset serial port after the mode switch");
}

// ---- Erase ----

Erase::Erase(std::shared_ptr<Flasher> flasher, DeviceWorker* worker, Flasher::EraseType type)
    : Seq(std::move(flasher), worker), mType(type) {}

std::string Erase::name() const {
    return std::string("Erasing Flash area ") + eraseTypeName(mType);
}

Response Erase::step() {
    if (!mFlasher) return Response::makeError(INTERNAL_SERVER_ERROR, "Flash erase failure");
    // The flasher answers with a plain int; a value other than OK becomes the Status of the error,
    // so the caller still sees the flasher's code.
    const int status = mFlasher->erase(mType);
    if (status == static_cast<int>(OK)) return Response(OK, {}, {}, {});
    return Response::makeError(static_cast<Status>(status), "Flash erase failure");
}

// ---- Flash ----

Flash::Flash(std::shared_ptr<Flasher> flasher, Zip image, std::string imageName,
             DeviceWorker* worker)
    : Seq(std::move(flasher), worker), mImage(std::move(image)), mImageName(std::move(imageName)) {}

std::string Flash::name() const { return "Image Flash " + mImageName; }

Response Flash::step() {
    // An image the package does not carry is simply not flashed.
    if (!mImage.entry) return Response(OK, {}, {}, {});
    // Checked after the entry, so a missing image passes even without a name or a flasher.
    if (mImageName.empty() || !mFlasher) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Unknown firmware flash step");
    }
    return mFlasher->flash("/Dev/System/" + mImageName, mImage.entry->GetDecompressionStream(),
                           mImage.entry->GetSize(), mWorker);
}

// ---- PeripheralUpdate ----

PeripheralUpdate::PeripheralUpdate(std::shared_ptr<Flasher> flasher, DeviceWorker* worker,
                                   bool forced, std::uint32_t switchWaitSeconds,
                                   std::uint32_t resetWaitSeconds)
    : Seq(flasher, worker),
      mForced(forced),
      mSwitch(std::move(flasher), worker, Flasher::UpdatePeripherals, switchWaitSeconds,
              resetWaitSeconds) {}

std::string PeripheralUpdate::name() const { return "Peripheral Updater"; }

// Tries the update without a mode switch first. Only SERVICE_UNAVAILABLE and INTERNAL_SERVER_ERROR
// lead to the second round; another status, good or bad, is returned as it is.
Response PeripheralUpdate::step() {
    if (!mFlasher) return Response::makeError(INTERNAL_SERVER_ERROR, "Peripheral update error");
    Response r = mFlasher->tryUpdatePeripherals(mForced, mWorker);
    if (!r.errorText().empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareSequencer::PeripheralUpdate::step: %s", r.errorText().c_str());
    }
    if (r.status() == SERVICE_UNAVAILABLE || r.status() == INTERNAL_SERVER_ERROR) {
        // The updater failed or did not start: once more in its own mode, forced.
        r = mSwitch();
        // The switch ran through its operator(), so a device lost on the way shows up here as
        // INTERNAL_SERVER_ERROR and the forced update is not started. The true below takes the
        // place of mForced in this round.
        if (r.status() == OK) {
            r = mFlasher->updatePeripherals(true, mWorker);
            if (!r.errorText().empty()) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "FirmwareSequencer::PeripheralUpdate::step: Forced update failed: %s",
                             r.errorText().c_str());
            }
        }
    }
    return r;
}

}  // namespace FirmwareSequencer
}  // namespace LT
}  // namespace KDX
