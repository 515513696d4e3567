/*
 * Joins the web service, which fetches an image, with the log library, which decides whether the
 * stored image is new for this device. Only the file handed to start reaches the device.
 */
#include "legacy/service/FirmwareUpdate.h"

#include "legacy/logs/LogLibrary.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/webservice/WebService.h"

namespace Vellum {

boost::optional<NewFirmwareInfo> FirmwareUpdate::isNewFirmwareAvailable(
    const std::shared_ptr<Tether::WebService>& webService, const std::string& serial,
    const std::string& model, const std::string& hwVersion, const std::string& swVersion,
    const std::string& maxVersion, bool forced, bool kof) {
    if (!webService || serial.empty()) return boost::none;
    // Runs before the library is asked, because the lookup below needs the version this returns.
    const auto stored = webService->downloadAndSaveNewFirmware(model, hwVersion, swVersion,
                                                               maxVersion, forced, kof);
    if (!stored) return boost::none;
    LogLibrary* library = LogLibrary::appInstance();
    if (!library) return boost::none;
    const auto image = library->isNewFirmwareAvailable(webService->getServerUrl(), serial,
                                                       stored->version, forced);
    if (!image) return boost::none;
    // The library's pair holds the file URI first and the version second.
    return NewFirmwareInfo{image->first, image->second, stored->downloadSeconds};
}

int FirmwareUpdate::start(const std::shared_ptr<MobileService::ConnectedDevice>& device,
                          const std::string& file, bool backupRestore) {
    // Failures here use the sync result codes, not DeviceResult.
    if (!device) return MobileService::SYNC_RESULT_ERROR;
    return device->updateFirmware(file, backupRestore);
}

}  // namespace Vellum
