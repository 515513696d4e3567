#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Tether {
class WebService;
}

namespace SGEE {

// The ephemeris kinds.
enum Type : std::uint32_t {
    GPS = 0,
    GLONASS = 1,
    GPS_AND_GLONASS = 2,
};

}  // namespace SGEE

namespace Vellum {
namespace MobileService {
class ConnectedDevice;
}

// Keeps the GPS and GLONASS ephemeris files of the web service in the data directory
// ("sgee.7d", "glonass.7d"), tells whether a watch holds older ephemeris than they do, and
// writes them to the watch. It keeps no state; the kept files are shared by every check, which
// take turns with them.
class SGEEUpdate {
public:
    using ConnectedDevicePtr = std::shared_ptr<MobileService::ConnectedDevice>;
    using WebServicePtr = std::shared_ptr<Tether::WebService>;
    using FileMap = std::map<SGEE::Type, std::string>;

    virtual ~SGEEUpdate();

    // Refreshes the kept files (GLONASS only for a watch with "glonass.download") and tells
    // whether the watch should get them; `forced` says yes to every watch that can take them.
    // A path is set to the kept file, or to "" when its download failed; a kind not fetched
    // leaves its path untouched. Without a web service nothing is fetched and the answer is
    // `forced`. An invalid date (kept file or watch) throws std::out_of_range.
    virtual bool isNewSGEEAvailable(const ConnectedDevicePtr& device,
                                    const WebServicePtr& webService, std::string& gpsFile,
                                    std::string& glonassFile, bool forced);
    // The same for the kinds `type` names; kept paths are inserted into `files`.
    virtual bool isNewSGEEAvailable(const ConnectedDevicePtr& device,
                                    const WebServicePtr& webService, SGEE::Type type,
                                    FileMap& files, bool forced);
    // Writes the named files (an empty path: that kind is not written) to the watch; the
    // failures are appended to `error`, ", " between them.
    virtual bool update(const ConnectedDevicePtr& device, const std::string& gpsFile,
                        const std::string& glonassFile, std::string& error);
    virtual bool update(const ConnectedDevicePtr& device, const FileMap& files, std::string& error);
};

}  // namespace Vellum
