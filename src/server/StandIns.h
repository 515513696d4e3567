#pragma once

// TEMPORARY STAND-INS, to be replaced when the legacy device resources, the legacy firmware
// update and the web-service client are built. They hold only what the server assembly and the
// resource server core ask of those parts: the names, the constructors and the few calls the
// core makes. Nothing else may grow to depend on them.

#include "core/kdx/Node.h"
#include "core/kdx/Server.h"
#include "resources/firmware/FirmwareChecker.h"
#include "resources/legacy/LegacyDeviceService.h"

#include <memory>
#include <string>
#include <utility>

namespace Tether {

// The web-service client: made for an application key and a base URL; reaches nothing yet.
class WebService : public KDX::FirmwareChecker::WebService {
public:
    static std::unique_ptr<WebService> create(const std::string& appKey, const std::string& url);

private:
    WebService(std::string appKey, std::string url)
        : mAppKey(std::move(appKey)), mUrl(std::move(url)) {}

    std::string mAppKey;
    std::string mUrl;
};

}  // namespace Tether

namespace KDX {

// The web service's base URL from the request's AppKey, ServerType and ServerUri, and a
// response that is unset on success or says what is missing. No server type is known yet:
// only the server URI gives a URL.
std::pair<std::string, Response> resolveWebServiceUrl(const std::string& appKey,
                                                      const std::string& serverType,
                                                      const std::string& serverUri);

}  // namespace KDX

namespace Vellum {

// The legacy firmware checker: with no web service to ask, it never finds newer firmware.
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

// The legacy device nodes not built yet: each answers every verb with 501 until its issue
// replaces it. Access, Logbook and Routes come with issue 84, SportMode with issue 89,
// LegacyPOI with issue 92.
LegacyDeviceService::Children legacyDeviceChildStandIns();

// KDX/DiveLogs and KDX/Settings, until issue 92.
std::shared_ptr<Node> makeDiveLogsStandIn(const Server* server);
std::shared_ptr<Node> makeSettingsStandIn(const Server* server);

// A legacy device's firmware update, until issue 91: no legacy device can be updated yet.
int legacyUpdateFirmwareStandIn(const std::string& serial);

}  // namespace KDX
