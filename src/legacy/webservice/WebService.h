#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/webservice/ServiceCode.h"
#include "legacy/webservice/ServiceType.h"

namespace Tether {

// What the legacy device service asks of the maker's web service: the newest firmware of a
// model, firmware images kept in the log library, and other files. Queries answer
// ServiceCode values; only ServiceOk is success.
class WebService {
public:
    using Bytes = std::unique_ptr<std::uint8_t[]>;

    struct FetchResult {
        explicit FetchResult(ServiceCode resultCode) : code(resultCode) {}
        FetchResult(ServiceCode resultCode, Bytes bytes, std::uint32_t size, double seconds)
            : code(resultCode),
              data(std::move(bytes)),
              length(size),
              fetched(true),
              duration(seconds) {}

        ServiceCode code;
        Bytes data;
        std::uint32_t length = 0;
        // True once a download was attempted.
        bool fetched = false;
        double duration = 0.0;
    };

    struct NewFirmware {
        std::string version;
        // Only when the image was downloaded by this call.
        boost::optional<double> downloadSeconds;
    };

    // For an environment: its base URL is the type's.
    static std::unique_ptr<WebService> create(const std::string& appKey,
                                              Ravenmark::ServiceType serviceType);
    // For an explicit base URL; the type is UNKNOWN.
    static std::unique_ptr<WebService> create(const std::string& appKey, const std::string& url);

    virtual ~WebService();

    virtual Ravenmark::ServiceType getServiceType() = 0;
    virtual std::string getServerUrl() = 0;
    virtual std::string getServiceTypeStr() = 0;
    virtual std::string getAppKey() = 0;
    // Put in front of the default user agent of every later request.
    virtual void setAdditionalUserAgent(const std::string& text) = 0;
    // A full URL as it is, else a path on the base URL with the key. `data` and `length` are
    // written only on ServiceOk; an empty answer leaves `data` null.
    virtual ServiceCode downloadFile(const std::string& uri, Bytes& data,
                                     std::uint32_t& length) = 0;
    // The newest firmware of the device tree's "device.model" and "device.version.hardware"
    // into "hardware.firmware.version" and "hardware.firmware.uri" of `out`. A device tree
    // without them throws the property tree's path error.
    virtual ServiceCode getFirmwareVersion(boost::property_tree::ptree& out,
                                           const std::string& maxVersion, bool kof,
                                           const boost::property_tree::ptree& device) = 0;
    // "firmware.binaryUri" of a firmware id into `out`.
    virtual ServiceCode getFirmwareInfo(boost::property_tree::ptree& out,
                                        const std::string& firmwareId) = 0;
    virtual ServiceCode downloadFirmware(const std::string& uri, Bytes& data,
                                         std::uint32_t& length);
    // The model under the web service's name for it.
    virtual ServiceCode getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                           const std::string& maxVersion, bool kof,
                                           boost::property_tree::ptree& out);

    // A text holding "http" or ".zip" is downloaded as it is; any other is a firmware id,
    // resolved to its image's URI first.
    FetchResult fetchFirmware(std::string uriOrId);
    // The newest suitable firmware kept in the log library, downloaded first when the library
    // lacks it; nothing when none is offered. Throws std::runtime_error when the download or
    // the store fails.
    boost::optional<NewFirmware> downloadAndSaveNewFirmware(const std::string& model,
                                                            const std::string& hwVersion,
                                                            const std::string& currentVersion,
                                                            const std::string& maxVersion,
                                                            bool forced, bool kof);
    // True when the web service offers newer firmware than `currentVersion`, or, with `forced`
    // or a valid `maxVersion`, any firmware; then `uri` (blanks as %20) and `version` are set.
    bool isNewFirmwareAvailable(const std::string& model, const std::string& hwVersion,
                                const std::string& currentVersion, std::string& uri,
                                std::string& version, const std::string& maxVersion, bool forced,
                                bool kof);
    bool isNewFirmwareAvailable(const std::string& model, const std::string& hwVersion,
                                const std::string& currentVersion, bool forced);
};

}  // namespace Tether
