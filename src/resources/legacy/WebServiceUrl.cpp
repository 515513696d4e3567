#include "resources/legacy/WebServiceUrl.h"

#include "legacy/webservice/ServiceType.h"
#include "platform/url/Url.h"

#include <sstream>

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
    if (type != Ravenmark::UNKNOWN) url = Ravenmark::getServerUrl(type);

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
