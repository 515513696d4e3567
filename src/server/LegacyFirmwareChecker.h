#pragma once

#include "resources/firmware/FirmwareChecker.h"

#include <memory>

namespace Vellum {
class FirmwareUpdate;
}

namespace KDX {

// The firmware node's checker over the legacy service's firmware check: it resolves the web
// service's URL, makes the real client and asks the legacy check for a stored image.
class LegacyFirmwareChecker : public FirmwareChecker {
public:
    explicit LegacyFirmwareChecker(std::shared_ptr<Vellum::FirmwareUpdate> firmware);

    Response resolveWebServiceUrl(const std::string& appKey, const std::string& serverType,
                                  const std::string& serverUri, std::string& url) override;
    std::shared_ptr<WebService> createWebService(const std::string& appKey,
                                                 const std::string& url) override;
    boost::optional<Found> isNewFirmwareAvailable(const std::shared_ptr<WebService>& webService,
                                                  const std::string& serial,
                                                  const std::string& variant,
                                                  const std::string& hardwareKey,
                                                  const std::string& softwareVersion,
                                                  const std::string& maxVersion, bool forced,
                                                  bool kof) override;

private:
    std::shared_ptr<Vellum::FirmwareUpdate> mFirmware;
};

}  // namespace KDX
