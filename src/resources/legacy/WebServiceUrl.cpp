#include "resources/legacy/WebServiceUrl.h"

#include "legacy/webservice/ServiceType.h"
#include "platform/url/Url.h"

#include <sstream>
#include <utility>

namespace KDX {

std::pair<std::string, Response> resolveWebServiceUrl(const std::string& appKey,
                                                      const std::string& serverType,
                                                      const std::string& serverUri) {
    std::string url;
    if (!serverUri.empty() && platform::Url::parse(serverUri)) {
        url = serverUri;
        while (!url.empty() && url.back() == '/') url.pop_back();
    }
    Ravenmark::ServiceType type = Ravenmark::UNKNOWN;
    std::istringstream(serverType) >> type;
    // A known type wins over the client's URI, but only when a host is configured for it: the
    // remote types have none unless the settings give one.
    if (type != Ravenmark::UNKNOWN) {
        std::string typeUrl = Ravenmark::getServerUrl(type);
        if (!typeUrl.empty()) url = std::move(typeUrl);
    }

    Response response;
    if (!appKey.empty()) {
        if (url.empty()) response.error(BAD_REQUEST, "Missing or invalid server uri");
    } else {
        response.error(BAD_REQUEST,
                       url.empty() ? "Missing or invalid AppKey and server uri" : "Missing AppKey");
    }
    return {url, response};
}

}  // namespace KDX
