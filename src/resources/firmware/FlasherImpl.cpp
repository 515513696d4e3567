/*
 * Carries out the device side of an update by sending requests to the watch and turning its
 * answers into statuses. Mode switch, erase and mode query are single requests with a timeout.
 * Flashing registers the image with the firmware provider and polls the transfer state, while a
 * callback feeds the progress. The peripheral update starts the updater on the watch, waits for
 * the expected reset and then polls the updater's state. The pauses of these two longer operations
 * go through the worker when one is given, so a stop of its jobs can end them early.
 */
#include "resources/firmware/FlasherImpl.h"

#include "core/common/DebugLog.h"
#include "core/kdx/TestTimeScale.h"
#include "lattice/glue/SyncClient.h"
#include "resources/devices/DeviceWorker.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"

#include <cstdint>
#include <thread>

namespace KDX {
namespace LT {
namespace {

#define FLASHER_LOG(level, ...) ____debugOut(level, __FILE__, __LINE__, __VA_ARGS__)

constexpr const char* kModePath = "/Device/System/Mode";
constexpr const char* kExtFlashErasePath = "/Dev/ExtFlashImage/Erase";
constexpr const char* kIntFlashErasePath = "/Device/Test/EraseIntFlash";
constexpr const char* kLauncherPath = "/Lattice/System/Launcher";
constexpr const char* kPeripheralStartPath = "/Device/System/PeripheralUpdater/Start";
constexpr const char* kPeripheralStatePath = "/Device/System/PeripheralUpdater";

constexpr unsigned long kRequestTimeoutMs = 3000;
// Erasing takes the watch a while, the external flash the longest.
constexpr unsigned long kExtFlashEraseTimeoutMs = 120000;
constexpr unsigned long kIntFlashEraseTimeoutMs = 20000;

constexpr std::uint32_t kPeripheralAttempts = 3;
// Both limits count polls that found the updater running. With a progress tick on every fifth, the
// 180 allowed polls give at most 36 ticks.
constexpr unsigned kFrozenAfterPolls = 180;
constexpr unsigned kPollsPerTick = 5;

// States of the watch's peripheral updater.
constexpr std::uint64_t kPeripheralIdle = 0;
constexpr std::uint64_t kPeripheralRunning = 2;
constexpr std::uint64_t kPeripheralDone = 3;
constexpr std::uint64_t kPeripheralFailed = 4;

constexpr const char* kPeripheralModule = "Pup";
constexpr int kModuleStarted = 2;
constexpr int kModuleCommandStart = 1;

Response ok() { return Response(OK, {}, {}, {}); }

void pause(std::chrono::milliseconds wait) {
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

// A pause that the stop of the worker's jobs cuts short: false when it did.
bool pause(DeviceWorker* worker, std::chrono::milliseconds wait) {
    // With no worker nothing can cut the pause short, so that path always returns true.
    if (worker != nullptr) return worker->pause(wait);
    pause(wait);
    return true;
}

Response stopped() { return Response::makeError(SERVICE_UNAVAILABLE, "The service stops"); }

}  // namespace

// Fills a new object and leaves this one unscaled, so a new field needs its own line here or its
// value is lost. The two fields scaled to whole seconds are those whose count is handed to the
// worker as a number of seconds.
FlasherImpl::Timing FlasherImpl::Timing::scaled() const {
    Timing timing;
    timing.transferPoll = scaledWait(transferPoll);
    timing.peripheralSettle = scaledWait(peripheralSettle);
    timing.spontaneousReset = scaledWholeSeconds(spontaneousReset);
    timing.afterReset = scaledWait(afterReset);
    timing.reconnect = scaledWholeSeconds(reconnect);
    timing.peripheralPoll = scaledWait(peripheralPoll);
    timing.launcherStart = scaledWait(launcherStart);
    timing.retryPause = scaledWait(retryPause);
    return timing;
}

FlasherImpl::FlasherImpl(std::string serial, std::shared_ptr<FirmwareUpdateProgress> progress,
                         std::weak_ptr<FirmwareProvider> provider)
    : FlasherImpl(std::move(serial), std::move(progress), std::move(provider), Timing{}) {}

FlasherImpl::FlasherImpl(std::string serial, std::shared_ptr<FirmwareUpdateProgress> progress,
                         std::weak_ptr<FirmwareProvider> provider, Timing timing)
    : mSerial(std::move(serial)),
      mProgress(std::move(progress)),
      mProvider(std::move(provider)),
      mTiming(timing) {}

FlasherImpl::~FlasherImpl() = default;

// The path has to bring its own leading slash: serial 123 and kModePath give
// "/net/123/Device/System/Mode".
std::string FlasherImpl::net(const char* path) const { return "/net/" + mSerial + path; }

std::string FlasherImpl::getSerial() const { return mSerial; }

// Unknown is refused before any request is made. UpdateApplication, for example, is sent as
// {"NewState":14}.
int FlasherImpl::switchMode(Mode mode) {
    if (mode == Unknown) return BAD_REQUEST;
    SyncClient client(mSerial);
    const std::string body =
        "{\"NewState\":" + std::to_string(static_cast<std::uint32_t>(mode)) + "}";
    return client.put(net(kModePath), body, kRequestTimeoutMs).status();
}

int FlasherImpl::erase(EraseType type) {
    const char* path = nullptr;
    unsigned long timeoutMs = 0;
    // Switching on the integer lets values outside the enum reach the default branch: UnknownErase
    // is the caller's bad request, anything else an internal error.
    switch (static_cast<std::uint32_t>(type)) {
        case ExtFlash:
            path = kExtFlashErasePath;
            timeoutMs = kExtFlashEraseTimeoutMs;
            break;
        case IntFlash:
            path = kIntFlashErasePath;
            timeoutMs = kIntFlashEraseTimeoutMs;
            break;
        case UnknownErase:
            return BAD_REQUEST;
        default:
            return INTERNAL_SERVER_ERROR;
    }
    FLASHER_LOG(LOG_LEVEL_INFO, "FlasherImpl::erase: %s of %s, waiting at most %lu ms",
                eraseTypeName(type), mSerial.c_str(), timeoutMs);
    SyncClient client(mSerial);
    return client.get(net(path), "", timeoutMs).status();
}

// The argument is ignored; only the watch's answer counts.
Flasher::Mode FlasherImpl::checkMode(Mode) {
    SyncClient client(mSerial);
    const auto answer = client.get(net(kModePath), "", kRequestTimeoutMs);
    if (answer.status() != OK) return Unknown;
    const auto& current = answer.mBody["Content"]["current"];
    // Checked before the narrowing cast, which would otherwise turn a bad number into a plausible
    // mode: 4294967301 would be cut to 5, Application. A number that fits but has no enumerator,
    // such as 7, is returned as it is.
    if (current.type() != ltjson::Json::NUMBER || current.int_value() < 0 ||
        current.uint_value() > UINT32_MAX) {
        return Unknown;
    }
    return static_cast<Mode>(static_cast<std::uint32_t>(current.uint_value()));
}

// Blocks until the transfer ends or the worker stops. The stream is handed over to the provider,
// so a repeated attempt needs a new one.
Response FlasherImpl::flash(const std::string& path, std::shared_ptr<std::istream> stream,
                            std::uint64_t size, DeviceWorker* worker) {
    if (!stream || size == 0) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Firmware decompression stream was empty");
    }
    // Held until the method returns, so the provider cannot disappear between two polls.
    const auto provider = mProvider.lock();
    if (!provider) return Response::makeError(INTERNAL_SERVER_ERROR, "Firmware transfer failure");
    // The callback captures this copy rather than the object, so the progress stays alive for as
    // long as the provider keeps the callback.
    auto progress = mProgress;
    const int started = provider->startTransfer(mSerial, path, std::move(stream), size,
                                                [progress](std::uint32_t bytes) {
                                                    if (progress)
                                                        progress->updateFlashProgress(bytes);
                                                });
    if (started != OK) {
        return Response::makeError(static_cast<Status>(started),
                                   "Error transferring image to device");
    }
    // The loop has no time limit of its own: it relies on the provider to move a stalled transfer
    // from running to frozen.
    int state = provider->state(mSerial);
    while (state == FirmwareProvider::kRunning) {
        if (!pause(worker, mTiming.transferPoll)) {
            // The service stops: the device's transfer is let go, its pulls refused.
            FLASHER_LOG(LOG_LEVEL_INFO, "FlasherImpl::flash: %s: stopped during the transfer",
                        mSerial.c_str());
            provider->release(mSerial);
            return stopped();
        }
        state = provider->state(mSerial);
    }
    if (state == FirmwareProvider::kFinished) return ok();
    if (state == FirmwareProvider::kFrozen) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Firmware transfer frozen, device possibly disconnected");
    }
    FLASHER_LOG(LOG_LEVEL_ERROR, "FlasherImpl::flash: Unknown firmware transfer state %d for %s",
                state, mSerial.c_str());
    return Response::makeError(INTERNAL_SERVER_ERROR, "Firmware transfer failure");
}

Response FlasherImpl::updatePeripherals(bool force, DeviceWorker* worker) {
    FLASHER_LOG(LOG_LEVEL_INFO,
                "Flasher::updatePeripherals started, waiting for device to stabilize");
    if (!pause(worker, mTiming.peripheralSettle)) return stopped();
    // NOT_ACCEPTABLE is listed beside OK because it is a regular answer here, mapped to success
    // below. The same client is passed on to updateLoop for the state polls.
    SyncClient client(mSerial, {kPeripheralAttempts, mTiming.retryPause, {OK, NOT_ACCEPTABLE}});
    const std::string body = std::string("{\"Force\":") + (force ? "true" : "false") + "}";
    const auto started = client.put(net(kPeripheralStartPath), body, kRequestTimeoutMs);
    const Status status = started.status();
    // Nothing to update on the watch.
    if (status == NOT_ACCEPTABLE || status == NOT_FOUND) return ok();
    if (status != OK) return Response::makeError(status, "Error starting peripheral update");
    if (worker == nullptr) {
        // Nobody tells when the watch is back: give it the time of a reset and poll.
        pause(mTiming.afterReset);
        return updateLoop(client, nullptr);
    }
    // Checked before the wait for a reset, so that a watch already gone is not mistaken for one
    // that is restarting.
    if (!worker->connected()) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Device disconnected before peripheral update");
    }
    expectSpontaneousReset(*worker, static_cast<unsigned>(mTiming.spontaneousReset.count()));
    if (!pause(worker, mTiming.afterReset)) return stopped();
    // Polling runs with a connection change expected. updateLoop hands its failures back as
    // responses, so the expectation is cleared after those as well as after success.
    worker->setConnectionState(DeviceWorker::kExpectStateChange);
    Response answer = updateLoop(client, worker);
    worker->clearExpectStateChange();
    return answer;
}

// Returns no result: whether the reset came or the time ran out, updatePeripherals goes on to the
// next pause.
void FlasherImpl::expectSpontaneousReset(DeviceWorker& worker, unsigned seconds) {
    FLASHER_LOG(LOG_LEVEL_INFO, "Flasher::expectSpontaneousReset, waiting for device reset");
    worker.setConnectionState(DeviceWorker::kWaiting);
    worker.waitForStateChange(seconds);
    worker.resetIfTimeout();
}

// Polls until the updater is idle or done, which counts as success, or until it fails, gives an
// unexpected state, runs too long or the watch stays away. A lost connection is tolerated only
// with a worker, which can tell when the watch is back.
Response FlasherImpl::updateLoop(SyncClient& client, DeviceWorker* worker) {
    unsigned runningPolls = 0;
    for (;;) {
        const auto answer = client.get(net(kPeripheralStatePath), "", kRequestTimeoutMs);
        const bool answered = answer.status() == OK;
        // The connection is judged after the request, so a failed answer from a watch still
        // connected is a real error, while one from a watch that dropped out leads to the wait
        // below.
        if (worker == nullptr || (worker->connected() && worker->isConnectedAndSanityChecked())) {
            if (!answered) {
                return Response::makeError(answer.status(),
                                           "Unexpected peripheral update status error");
            }
        } else {
            FLASHER_LOG(LOG_LEVEL_INFO,
                        "Device disconnected, waiting if it comes back (expected with OHR)");
            worker->waitForStateChange(static_cast<unsigned>(mTiming.reconnect.count()));
            if (!(worker->connected() && worker->isConnectedAndSanityChecked())) {
                return Response::makeError(INTERNAL_SERVER_ERROR,
                                           "Device disconnected during peripheral update");
            }
            worker->setConnectionState(DeviceWorker::kExpectStateChange);
            // An answer received before the connection dropped is still evaluated; without one the
            // state is asked again. Such repeats do not count towards the limit on running polls.
            if (!answered) continue;
        }
        FLASHER_LOG(LOG_LEVEL_INFO, "Device/System/PeripheralUpdater running.");
        const auto& content = answer.mBody["Content"];
        // A missing, non-numeric or negative content becomes the largest 64-bit value, which
        // matches no known state and ends in the unexpected status error.
        const std::uint64_t state =
            content.type() == ltjson::Json::NUMBER && content.int_value() >= 0
                ? content.uint_value()
                : ~std::uint64_t{0};
        if (state == kPeripheralIdle || state == kPeripheralDone) {
            FLASHER_LOG(LOG_LEVEL_INFO, "Device/System/PeripheralUpdater completed successfully.");
            return ok();
        }
        if (state == kPeripheralFailed) {
            return Response::makeError(INTERNAL_SERVER_ERROR, "Peripheral update failed");
        }
        if (state != kPeripheralRunning) {
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       "Unexpected peripheral update status");
        }
        if (!pause(worker, mTiming.peripheralPoll)) return stopped();
        // The count covers the whole loop and does not restart after a reconnect. The 181st
        // running answer gives up, after one last pause.
        if (runningPolls >= kFrozenAfterPolls) {
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       "Peripheral update is frozen. Giving up");
        }
        ++runningPolls;
        if (runningPolls % kPollsPerTick == 0 && mProgress) mProgress->updatePeripheralProgress();
    }
}

// Makes at most two rounds: SERVICE_UNAVAILABLE from the first leads to a manual start of the
// updater module and one repeat, whose answer is final.
Response FlasherImpl::tryUpdatePeripherals(bool force, DeviceWorker* worker) {
    Response answer = updatePeripherals(force, worker);
    if (answer.status() != SERVICE_UNAVAILABLE) return answer;
    const Response started = peripheralUpdaterManualStart();
    // The caller gets the first answer, not the reason why the manual start failed.
    if (started.status() != OK) return answer;
    return updatePeripherals(force, worker);
}

// Looks the module up in the launcher's list and sends a start command only when it is listed and
// not yet started. OK tells tryUpdatePeripherals that a repeat is worthwhile.
Response FlasherImpl::peripheralUpdaterManualStart() {
    SyncClient client(mSerial);
    const auto list = client.get(net(kLauncherPath), "", kRequestTimeoutMs);
    if (list.status() != OK) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Failed trying to fetch list of launchable modules");
    }
    const ltjson::Json* module = nullptr;
    for (const auto& entry : list.mBody["Content"]["modules"].array_items()) {
        if (entry["name"].string_value() == kPeripheralModule) {
            module = &entry;
            break;
        }
    }
    // A module absent from the list is treated like a started one, so the update is still tried
    // again.
    if (module == nullptr || (*module)["state"].int_value() == kModuleStarted) {
        FLASHER_LOG(LOG_LEVEL_INFO,
                    "Flasher::peripheralUpdaterManualStart peripheral updater launchable module "
                    "already started");
        return ok();
    }
    const std::string body = std::string("{\"name\":\"") + kPeripheralModule +
                             "\",\"command\":" + std::to_string(kModuleCommandStart) + "}";
    const auto started = client.put(net(kLauncherPath), body, kRequestTimeoutMs);
    if (started.status() != OK) {
        return Response::makeError(started.status(), "launchable module startup failure");
    }
    // Gives the module time to come up before the repeated start request. This pause does not go
    // through a worker, so it runs its full length.
    pause(mTiming.launcherStart);
    return ok();
}

}  // namespace LT
}  // namespace KDX
