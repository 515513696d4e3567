/*
 * Answers whether a newer firmware exists for one device. The request handler finds the device and
 * resolves the web service address, then calls getVersion, which gathers the device's identity,
 * leaves the decision to the checker and turns its result into JSON. Failed lookups return early
 * with an error response, and exceptions from the check are turned into statuses too.
 */
#include "resources/firmware/FirmwareVersion.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/Paths.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/firmware/FirmwareChecker.h"

#include <exception>

namespace KDX {

FirmwareVersion::FirmwareVersion(const Server* server, std::shared_ptr<FirmwareChecker> checker)
    : ServerNode("Version", server), mChecker(std::move(checker)) {}

Response FirmwareVersion::get(const Header&, const ltjson::Json& body) {
    // The cast gives null both for a missing node and for one of another type, so a single test
    // covers both.
    const auto devices = std::dynamic_pointer_cast<ConnectedDevices>(
        find(Vellum::getApiRoot() + "/ConnectedDevices", true));
    if (!devices) return Response::makeError(BAD_REQUEST, "Internal resources missing.");
    Response answer;
    // A device known but not connected at the moment is asked about too.
    const auto device = devices->findDevice(body["Serial"].string_value(), answer, false);
    // findDevice fills answer when it has an error of its own to tell; that response goes out
    // unchanged.
    if (!answer.empty()) return answer;
    if (!device) return Response::makeError(BAD_REQUEST, "Device Not Found.");

    std::string url;
    // Without a checker the address stays empty and getVersion answers with its own error.
    if (mChecker) {
        const Response resolved =
            mChecker->resolveWebServiceUrl(body["AppKey"].string_value(),
                                           body["ServerType"].string_value(),
                                           body["ServerUri"].string_value(), url);
        if (!resolved.empty()) return resolved;
    }
    return getVersion(device, body["AppKey"].string_value(), url,
                      body["MaxFirmwareVersion"].string_value(), body["Forced"].bool_value());
}

Response FirmwareVersion::getVersion(const std::shared_ptr<Device>& device,
                                     const std::string& appKey, const std::string& url,
                                     const std::string& maxFirmwareVersion, bool forced) {
    if (!mChecker) return Response::makeError(INTERNAL_SERVER_ERROR, "Resource not initialised");
    if (!device || !device->valid()) return Response::makeError(INTERNAL_SERVER_ERROR, "Invalid device");
    try {
        const auto webService = mChecker->createWebService(appKey, url);
        const ltjson::Json info = device->getDeviceInfo();
        std::string hardwareKey;
        bool kof = false;
        // Legacy devices name their hardware under another key and are not probed. For the others,
        // a probe status other than OK just leaves kof false and does not fail the request.
        if (device->getType() == LT::kLegacyConnection) {
            hardwareKey = info["hw"].string_value();
        } else {
            hardwareKey = info["hwCompatibilityId"].string_value();
            Header probe;
            probe.setUri("/Update/Info");
            kof = device->get(probe, "").status() == OK;
        }
        const std::string serial = device->getSerial();
        const auto found = mChecker->isNewFirmwareAvailable(
            webService, serial, info["variant"].string_value(), hardwareKey,
            info["sw"].string_value(), maxFirmwareVersion, forced, kof);
        // Serial and Available are part of every successful answer; the remaining keys appear only
        // with a found firmware, and DownloadDuration only when a value for it is present.
        ltjson::Json::object answer{{"Serial", serial}, {"Available", static_cast<bool>(found)}};
        if (found) {
            answer.emplace_back("FirmwareFileURI", Util::toUri(found->path));
            answer.emplace_back("Version", found->version);
            if (found->downloadSeconds) answer.emplace_back("DownloadDuration", *found->downloadSeconds);
        }
        return Response(OK, ltjson::Json(std::move(answer)).dump(), {}, {});
    } catch (const std::exception& e) {
        // The reason travels as the body (a JSON string), for the client to show.
        return Response(SERVICE_UNAVAILABLE, ltjson::Json(e.what()).dump(), {}, {});
    } catch (...) {
        // An exception not derived from std::exception carries no text to pass on, so the body
        // stays empty and this log line is the only trace.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Unknown isNewFirmwareAvailable exception.");
        return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    }
}

}  // namespace KDX
