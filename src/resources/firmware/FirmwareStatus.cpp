/*
 * Reports firmware updates to clients as JSON events. Progress and end notices both go through
 * sendProgressEvent(), which builds the body with makeEvent(), has the device record refreshed
 * when the update has failed or is over, and then PUTs the body to this node's own URI. The node's
 * put() answers that request itself.
 */
#include "resources/firmware/FirmwareStatus.h"

#include "core/common/FirmwareUpdateResult.h"
#include "core/common/Paths.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "core/kdx/ValidSerial.h"
#include "resources/devices/ConnectedDevices.h"

#include <chrono>

namespace KDX {

FirmwareStatus::FirmwareStatus(const Server* server) : ServerNode("Status", server) {}

void FirmwareStatus::doUpdateProgress(int progress, const std::string& serial) {
    sendProgressEvent(serial, progress, Vellum::FIRMWARE_UPDATE_OK, false, "");
}

void FirmwareStatus::doUpdateFinished(int result, const std::string& serial,
                                      const std::string& details) {
    sendProgressEvent(serial, 100, result, true, details);
}

Response FirmwareStatus::put() { return Response(OK, {}, {}, {}); }

ltjson::Json FirmwareStatus::makeEvent(const std::string& serial, int progress, int result,
                                       bool completed, const std::string& details) {
    ltjson::Json::object event{{"Serial", validSerial(serial)}};
    if (result != Vellum::FIRMWARE_UPDATE_OK) {
        event.emplace_back("Error", Vellum::firmwareUpdateResultName(result));
        if (!details.empty()) event.emplace_back("ErrorDetails", details);
        // A failed update carries Completed false and no percentage, even though
        // doUpdateFinished() passes 100 and true; a client has to take the Error member as the
        // end.
        event.emplace_back("Completed", false);
    } else {
        event.emplace_back("ProgressPercentage", progress);
        event.emplace_back("Completed", completed);
    }
    return ltjson::Json(std::move(event));
}

void FirmwareStatus::sendProgressEvent(const std::string& serial, int progress, int result,
                                       bool completed, const std::string& details) {
    const ltjson::Json event = makeEvent(serial, progress, result, completed, details);
    // Read back from the event, so the lookup uses the same text that clients get.
    const std::string valid = event["Serial"].string_value();
    // The device record is read again at the end of every update.
    if (result != Vellum::FIRMWARE_UPDATE_OK || completed) {
        const auto devices = std::dynamic_pointer_cast<ConnectedDevices>(
            find(Vellum::getApiRoot() + "/ConnectedDevices", true));
        if (devices) devices->updateDevice(valid);
    }
    const Server* server = getServer();
    if (!server) return;
    Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server);
    sync.put(privateProtocolPrefix() + getFullName(), event.dump(), kEventTimeoutMs);
}

}  // namespace KDX
