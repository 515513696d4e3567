#pragma once

#include "core/kdx/Response.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>

namespace KDX {

// Asks the web service whether a newer firmware exists for a device and stores it locally.
// The web-service client and the legacy checker live in libraries this one never links: the
// server assembly hands in an implementation.
class FirmwareChecker {
public:
    // A web-service client; only the checker looks inside.
    class WebService {
    public:
        virtual ~WebService() = default;
    };

    // The newest firmware, stored locally.
    struct Found {
        std::string path;
        std::string version;
        // Set only when the image was downloaded by this check.
        boost::optional<double> downloadSeconds;
    };

    virtual ~FirmwareChecker() = default;

    // The web service's base URL in `url`; the answer is unset on success, else 400 with the
    // reason.
    virtual Response resolveWebServiceUrl(const std::string& appKey, const std::string& serverType,
                                          const std::string& serverUri, std::string& url) = 0;
    virtual std::shared_ptr<WebService> createWebService(const std::string& appKey,
                                                         const std::string& url) = 0;
    // Nothing when no newer firmware is offered. Throws std::exception when the download or
    // the store fails.
    virtual boost::optional<Found> isNewFirmwareAvailable(
        const std::shared_ptr<WebService>& webService, const std::string& serial,
        const std::string& variant, const std::string& hardwareKey,
        const std::string& softwareVersion, const std::string& maxVersion, bool forced,
        bool kof) = 0;
};

}  // namespace KDX
