/*
 * Supplies minimal versions of legacy parts: a checker that resolves the web service URL and
 * creates a client but reports no firmware, a maker for a SportMode node without handlers of its
 * own, and an update call that logs and returns NOT_FOUND.
 */
#include "server/StandIns.h"

#include "core/common/DebugLog.h"
#include "core/kdx/ServerNode.h"
#include "legacy/webservice/WebService.h"
#include "resources/legacy/WebServiceUrl.h"
#include "server/FirmwareWebService.h"

namespace Vellum {

KDX::Response FirmwareUpdate::resolveWebServiceUrl(const std::string& appKey,
                                                   const std::string& serverType,
                                                   const std::string& serverUri, std::string& url) {
    auto resolved = KDX::resolveWebServiceUrl(appKey, serverType, serverUri);
    // The URL is moved out whatever the response says, so callers must check the returned response
    // before using it.
    url = std::move(resolved.first);
    return resolved.second;
}

std::shared_ptr<KDX::FirmwareChecker::WebService> FirmwareUpdate::createWebService(
    const std::string& appKey, const std::string& url) {
    return std::make_shared<KDX::FirmwareWebService>(Tether::WebService::create(appKey, url));
}

boost::optional<KDX::FirmwareChecker::Found> FirmwareUpdate::isNewFirmwareAvailable(
    const std::shared_ptr<WebService>&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, bool, bool) {
    // An empty result means nothing newer was found. No argument is looked at, so a forced check
    // ends the same way.
    return boost::none;
}

}  // namespace Vellum

namespace KDX {

namespace {

// Answers every verb with the base node's 501.
class StandInNode : public ServerNode<JsonBody> {
public:
    StandInNode(std::string name, const Server* server)
        : ServerNode<JsonBody>(std::move(name), server) {}
};

// The lambda copies the pointer, not the text, so the name must outlive the maker, as a string
// literal does.
LegacyDeviceService::ChildMaker standIn(const char* name) {
    return [name](const Server* server, const std::shared_ptr<LegacyDeviceService::Service>&) {
        return std::make_shared<StandInNode>(name, server);
    };
}

}  // namespace

LegacyDeviceService::Children legacyDeviceChildStandIns() {
    LegacyDeviceService::Children children;
    children.sportMode = standIn("SportMode");
    return children;
}

int legacyUpdateFirmwareStandIn(const std::string& serial) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::updateFirmware: Device (%s) not connected",
                 serial.c_str());
    return NOT_FOUND;
}

}  // namespace KDX
