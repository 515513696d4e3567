/*
 * Lets the firmware node use the legacy firmware check through its own interface. The calls build
 * on each other: a URL is resolved, a client is made from it and wrapped, and the check later
 * takes the wrapper back, unwraps the client and converts the result.
 */
#include "server/LegacyFirmwareChecker.h"

#include "legacy/service/FirmwareUpdate.h"
#include "legacy/webservice/WebService.h"
#include "resources/legacy/WebServiceUrl.h"
#include "server/FirmwareWebService.h"

namespace KDX {

LegacyFirmwareChecker::LegacyFirmwareChecker(std::shared_ptr<Vellum::FirmwareUpdate> firmware)
    : mFirmware(std::move(firmware)) {}

Response LegacyFirmwareChecker::resolveWebServiceUrl(const std::string& appKey,
                                                     const std::string& serverType,
                                                     const std::string& serverUri,
                                                     std::string& url) {
    // The qualifier is needed, as the bare name would find this method instead of the free
    // function.
    auto resolved = KDX::resolveWebServiceUrl(appKey, serverType, serverUri);
    // Filled in even when the response is an error, for instance when only the AppKey is missing,
    // so a URL alone does not mean success.
    url = std::move(resolved.first);
    return resolved.second;
}

std::shared_ptr<FirmwareChecker::WebService> LegacyFirmwareChecker::createWebService(
    const std::string& appKey, const std::string& url) {
    return std::make_shared<FirmwareWebService>(Tether::WebService::create(appKey, url));
}

boost::optional<FirmwareChecker::Found> LegacyFirmwareChecker::isNewFirmwareAvailable(
    const std::shared_ptr<WebService>& webService, const std::string& serial,
    const std::string& variant, const std::string& hardwareKey, const std::string& softwareVersion,
    const std::string& maxVersion, bool forced, bool kof) {
    const auto client = std::dynamic_pointer_cast<FirmwareWebService>(webService);
    // A null web service, or one of another class, ends here as "nothing found", just like a
    // missing firmware check.
    if (!mFirmware || !client) return boost::none;
    const auto found = mFirmware->isNewFirmwareAvailable(
        client->get(), serial, variant, hardwareKey, softwareVersion, maxVersion, forced, kof);
    if (!found) return boost::none;
    // The node hands the path back as a URI of its own making.
    std::string path = found->fileUri;
    const auto scheme = path.find("file://");
    if (scheme == 0) path.erase(0, 7);
    return Found{path, found->version, found->downloadSeconds};
}

}  // namespace KDX
