#pragma once

#include <boost/optional.hpp>

#include <memory>
#include <string>

namespace Tether {
class WebService;
}

namespace Vellum {

namespace MobileService {
class ConnectedDevice;
}

// A firmware image ready in the log library for a device.
struct NewFirmwareInfo {
    std::string fileUri;  // "file://" and the image's absolute path
    std::string version;
    // Only when this check downloaded the image.
    boost::optional<double> downloadSeconds;
};

// Finds a newer firmware image for a legacy device and starts its update.
class FirmwareUpdate {
public:
    virtual ~FirmwareUpdate() = default;

    // The newest suitable image, downloaded into the log library when it lacks it; none when
    // there is no web service, no serial or nothing newer for the device. Throws
    // std::exception when the download or the store fails.
    virtual boost::optional<NewFirmwareInfo> isNewFirmwareAvailable(
        const std::shared_ptr<Tether::WebService>& webService, const std::string& serial,
        const std::string& model, const std::string& hwVersion, const std::string& swVersion,
        const std::string& maxVersion, bool forced, bool kof);
    // The device's update with a plain image path; 500 without a device.
    virtual int start(const std::shared_ptr<MobileService::ConnectedDevice>& device,
                      const std::string& file, bool backupRestore);
};

}  // namespace Vellum
