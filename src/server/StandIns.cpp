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
const char kSportModeName[] = "SportMode";
const char kPlannedName[] = "Planned";
const char kRoutesName[] = "Routes";
const char kAnalyticsName[] = "Analytics";
const char kSleepName[] = "Sleep";
const char kPluginName[] = "Plugin";

ServiceManager::ServiceManager(const Server* server, std::weak_ptr<TaskManager> taskManager,
                               std::shared_ptr<LT::LatticeBase> lattice)
    : ServerNode("ServiceManager", server),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {}

bool ServiceManager::delService(const std::string&, const std::string&) { return true; }

void ServiceManager::registerFinished() {
    if (const auto taskManager = mTaskManager.lock()) {
        taskManager->setServiceManager(
            std::static_pointer_cast<ServiceManager>(shared_from_this()));
    }
}

}  // namespace KDX
