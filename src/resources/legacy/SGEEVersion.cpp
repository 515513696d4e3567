/*
 * Answers whether new ephemeris files are available for a watch and where they are kept. get
 * shares the device lookup with SGEEResource, settles the web service's address, then claims the
 * device for the length of the check. The check runs within the request itself, and a failure in
 * it is logged and answered as "not available" with 200 rather than as an error.
 */
#include "resources/legacy/SGEEVersion.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/SGEEUpdate.h"
#include "legacy/webservice/WebService.h"
#include "resources/devices/Device.h"
#include "resources/legacy/SGEEResource.h"
#include "resources/legacy/WebServiceUrl.h"

#include <exception>

namespace KDX {

// Makes an updater of its own when given none; otherwise it shares the one it is handed.
SGEEVersion::SGEEVersion(
    const Server* server,
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service,
    std::shared_ptr<Vellum::SGEEUpdate> updater)
    : ServerNode("Version", server),
      mService(std::move(service)),
      mUpdater(updater ? std::move(updater) : std::make_shared<Vellum::SGEEUpdate>()) {}

Response SGEEVersion::get(const ltjson::Json& body) {
    std::shared_ptr<Device> device;
    const Response refused = SGEEResource::findIdleDevice(*this, body, device);
    if (!refused.empty()) return refused;
    const std::string appKey = body["AppKey"].string_value();
    const auto resolved = resolveWebServiceUrl(appKey, body["ServerType"].string_value(),
                                               body["ServerUri"].string_value());
    // The pair holds the address and a refusal; the address counts only when the refusal is empty.
    if (!resolved.second.empty()) return resolved.second;
    if (!mUpdater || !device->valid()) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Resource not initialised.");
    }
    if (!device->changeWorkerState(DeviceWorker::kIdle, DeviceWorker::kEphemerisCheck)) {
        return Response::makeError(CONFLICT, "Device is busy.");
    }
    // Given back however the check ends.
    struct GiveBack {
        // A plain reference is enough: `device` is declared earlier in get, so it is destroyed
        // after this guard.
        Device& device;
        ~GiveBack() {
            device.changeWorkerState(DeviceWorker::kEphemerisCheck, DeviceWorker::kIdle);
        }
    } giveBack{*device};

    const std::string serial = device->getSerial();
    const bool forced = body["Forced"].bool_value();
    std::string gpsFile;
    std::string glonassFile;
    bool available = false;
    try {
        // No service or no such device there leaves this null, and the check still goes ahead with
        // the null pointer.
        const auto connected = mService ? mService->getConnectedDevice(serial) : nullptr;
        if (!connected) {
            ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                         "KelvorDeviceService or ConnectedDevicePtr was null. This is nextgen "
                         "device(?)");
        }
        const std::shared_ptr<Tether::WebService> webService =
            Tether::WebService::create(appKey, resolved.first);
        available =
            mUpdater->isNewSGEEAvailable(connected, webService, gpsFile, glonassFile, forced);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "SGEE version check error: %s", e.what());
        available = false;
    } catch (...) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknown isNewSGEEAvailable exception.");
        available = false;
    }
    ltjson::Json::object answer{{"Serial", serial}, {"Available", available}};
    // The files are reported by their paths alone, so they can appear even when "Available" is
    // false.
    if (!gpsFile.empty()) answer.emplace_back("GPSSGEEFileURI", Util::toUri(gpsFile));
    if (!glonassFile.empty()) answer.emplace_back("GlonassSGEEFileURI", Util::toUri(glonassFile));
    return Response(OK, ltjson::Json(std::move(answer)).dump(), {}, {});
}

}  // namespace KDX
