#include "server/StandIns.h"

#include "core/kdx/TaskManager.h"

namespace Vellum {
namespace MobileService {

KelvorDeviceServiceImplementation::KelvorDeviceServiceImplementation(std::string dataDirectory,
                                                                     std::string configDirectory,
                                                                     std::string tmpDirectory)
    : mDataDirectory(std::move(dataDirectory)),
      mConfigDirectory(std::move(configDirectory)),
      mTmpDirectory(std::move(tmpDirectory)) {}

}  // namespace MobileService
}  // namespace Vellum

namespace KDX {

const char kPOIName[] = "POI";
const char kGNSSName[] = "GNSS";
const char kPlannedName[] = "Planned";
const char kPluginName[] = "Plugin";

}  // namespace KDX
