#pragma once

// TEMPORARY STAND-INS, to be replaced when the legacy device resources and the legacy firmware
// update are built. They hold only what the server assembly and the
// resource server core ask of those parts: the names, the constructors and the few calls the
// core makes. Nothing else may grow to depend on them.

#include "core/kdx/Node.h"
#include "core/kdx/Server.h"
#include "resources/firmware/FirmwareChecker.h"
#include "resources/legacy/LegacyDeviceService.h"

#include <memory>
#include <string>

namespace Vellum {

// The legacy firmware checker: it resolves the web service's URL and makes the real client,
// but until the legacy firmware update is built it never finds newer firmware.
class FirmwareUpdate : public KDX::FirmwareChecker {
public:
    KDX::Response resolveWebServiceUrl(const std::string& appKey, const std::string& serverType,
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
};

}  // namespace Vellum

namespace KDX {

// The legacy device node not built yet, SportMode: it answers every verb with 501 until it is
// built.
LegacyDeviceService::Children legacyDeviceChildStandIns();

// A legacy device's firmware update, until it is built: no legacy device can be updated yet.
int legacyUpdateFirmwareStandIn(const std::string& serial);

}  // namespace KDX
