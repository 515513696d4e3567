/*
 * Takes a request to write ephemeris files to a watch, checks it, and runs the update as a job on
 * the device's worker. post resolves the device and the files and hands them to startSGEEUpdate,
 * which claims the device by moving its worker state from idle to update. From then on each path
 * has to move the state back, or the device would stay busy. The outcome travels through the
 * completion callback to the "Status" child, after the POST has been answered.
 */
#include "resources/legacy/SGEEResource.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/SgeeFiles.h"
#include "legacy/service/SyncResult.h"
#include "platform/file/RegularFile.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/legacy/SGEEStatus.h"
#include "resources/legacy/SGEEVersion.h"

#include <exception>
#include <utility>

namespace KDX {
namespace {

const char* const kInternalMissing = "Internal resources missing.";

// A client's path as a file name: slashes cleaned and every "file://" gone.
std::string cleanPath(std::string path) {
    Util::deSlash(path);
    const std::string prefix(Util::kFileUriPrefix);
    for (auto at = path.find(prefix); at != std::string::npos; at = path.find(prefix)) {
        path.erase(at, prefix.size());
    }
    return path;
}

// Anything but a regular file counts as no file: a directory, a pipe or a device node is
// nothing to send to a watch. A file larger than the bound is refused here, before the update
// reads it.
Response regularFileOrNothing(const std::string& uri, std::string& path) {
    // The empty answer means "not refused", not "file found": a path that is no regular file also
    // gives one, with `path` cleared, and the caller tells the two apart by that.
    path = cleanPath(uri);
    switch (RegularFile::check(path, Util::kMaxSgeeFileSize)) {
        case RegularFile::Outcome::kRead:
            return {};
        case RegularFile::Outcome::kTooLarge:
            return Response::makeError(REQUEST_TOO_LARGE, "File in \"" + path + "\" is too large");
        default:
            path.clear();
            return {};
    }
}

}  // namespace

SGEEResource::SGEEResource(const Server* server, std::shared_ptr<Service> service,
                           std::shared_ptr<Vellum::SGEEUpdate> updater)
    : ServerNode("SGEE", server), mService(std::move(service)), mUpdater(std::move(updater)) {}

void SGEEResource::registerFinished() {
    // post later looks up "Status" by its path, so this child must exist before a POST can
    // succeed.
    createChild(std::make_shared<SGEEVersion>(getServer(), mService, mUpdater));
    createChild(std::make_shared<SGEEStatus>(getServer()));
}

// Static and given a node to search from, so that SGEEVersion can use it too. The idle test is
// only an early refusal and reserves nothing; callers still have to claim the device with
// changeWorkerState. Go by the answer, not by `device`, which is set even when the device is busy.
Response SGEEResource::findIdleDevice(Node& from, const ltjson::Json& body,
                                      std::shared_ptr<Device>& device) {
    const auto devices = std::dynamic_pointer_cast<ConnectedDevices>(
        from.find(Vellum::getApiRoot() + "/ConnectedDevices", true));
    if (!devices) return Response::makeError(BAD_REQUEST, kInternalMissing);
    Response answer;
    device = devices->findDevice(body["Serial"].string_value(), answer, true);
    if (!answer.empty()) return answer;
    if (!device) return Response::makeError(BAD_REQUEST, "Device Not Found.");
    if (device->getWorkerState() != DeviceWorker::kIdle) {
        return Response::makeError(CONFLICT, "Device is busy.");
    }
    return {};
}

Response SGEEResource::post(const ltjson::Json& body) {
    std::shared_ptr<Device> device;
    const Response refused = findIdleDevice(*this, body, device);
    if (!refused.empty()) return refused;

    std::string gpsFile;
    std::string glonassFile;
    // Each key is paired with the string that receives its path. One usable file is enough: the
    // other path stays empty and is passed on so, and the request is refused only when both are
    // empty.
    for (const auto& named : {std::make_pair("GPSSGEEFileURI", &gpsFile),
                              std::make_pair("GlonassSGEEFileURI", &glonassFile)}) {
        const Response tooLarge =
            regularFileOrNothing(body[named.first].string_value(), *named.second);
        if (!tooLarge.empty()) return tooLarge;
    }
    if (gpsFile.empty() && glonassFile.empty()) {
        return Response::makeError(
            FORBIDDEN, "GPSSGEEFileURI or GlonassSGEEFileURI missing or file does not exist.");
    }
    const auto status =
        std::dynamic_pointer_cast<SGEEStatus>(findChild(getFullName() + "/Status", true));
    if (!status) return Response::makeError(INTERNAL_SERVER_ERROR, kInternalMissing);
    // The job may outlive this node. A weak pointer keeps it from holding the node alive, and an
    // outcome that finds the node gone is dropped.
    const std::weak_ptr<SGEEStatus> weakStatus = status;
    return startSGEEUpdate(
        device, gpsFile, glonassFile,
        [weakStatus](const std::string& serial, const Vellum::MobileService::SyncResult& result) {
            if (const auto node = weakStatus.lock()) {
                node->putStatus(serial, result);
            }
        });
}

Response SGEEResource::startSGEEUpdate(const std::shared_ptr<Device>& device,
                                       const std::string& gpsFile, const std::string& glonassFile,
                                       Completion done) {
    if (!mService || !device || !device->valid()) {
        return Response::makeError(INTERNAL_SERVER_ERROR, kInternalMissing);
    }
    // The test and the taking are one step, so that a check or another update never slips in.
    if (!device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kEphemerisUpdate)) {
        return Response::makeError(CONFLICT, "Device is busy.");
    }
    const std::string serial = device->getSerial();
    // Captures copies, because the strings passed by reference belong to post and may be gone
    // while the job runs. The shared service stays alive as long as the job does.
    auto job = [service = mService, serial, gpsFile, glonassFile,
                done = std::move(done)](DeviceWorker& worker) {
        Vellum::MobileService::SyncResult result{Vellum::MobileService::SYNC_RESULT_ERROR, {}};
        // Exceptions become an error result, so that the state below is given back and `done`
        // hears of a failed update as well.
        try {
            result = service->updateSGEE(serial, gpsFile, glonassFile);
        } catch (const std::exception& e) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "SGEE update error: %s", e.what());
            result = {Vellum::MobileService::SYNC_RESULT_ERROR, e.what()};
        } catch (...) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknown SGEE update error");
            result = {Vellum::MobileService::SYNC_RESULT_ERROR, "Unknown error"};
        }
        // Given back before `done` is called, so a client that reacts to the event with a new
        // request does not meet its own finished update.
        worker.changeWorkerState(DeviceWorker::kEphemerisUpdate, DeviceWorker::kIdle);
        if (done) done(serial, result);
    };
    try {
        const Response started =
            device->startWorking(DeviceWorker::kEphemerisUpdate, std::move(job));
        // A job that was not accepted will not run and cannot give the device back, so it is done
        // here; the handler below does the same when starting throws.
        if (started.status() != ACCEPTED) {
            device->changeWorkerState(DeviceWorker::kEphemerisUpdate, DeviceWorker::kIdle);
        }
        return started;
    } catch (...) {
        device->changeWorkerState(DeviceWorker::kEphemerisUpdate, DeviceWorker::kIdle);
        throw;
    }
}

}  // namespace KDX
