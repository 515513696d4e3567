/*
 * Ties five providers to the module's life cycle: initialising and deinitialising reach each of
 * them, while starting and stopping merely change the recorded state.
 */
#include "lattice/middleware/services/InternalServices.h"

#include "lattice/middleware/services/LatticeServicesInstance.h"

namespace lattice::services {

InternalServices::InternalServices()
    : LaunchableModule(LatticeServicesInstance::LAUNCHABLE_NAME, 0) {}

bool InternalServices::initModule() {
    mMetadataProvider.initSubmodule();
    mRoutingTableProvider.initSubmodule();
    mLtInfoProvider.initSubmodule();
    mSubscriptionsInfoProvider.initSubmodule();
    mTimeProvider.initSubmodule();
    setState(MODULE_STATE_INITIALIZED);
    return true;
}

void InternalServices::deinitModule() {
    mMetadataProvider.deinitSubmodule();
    mRoutingTableProvider.deinitSubmodule();
    mLtInfoProvider.deinitSubmodule();
    mSubscriptionsInfoProvider.deinitSubmodule();
    mTimeProvider.deinitSubmodule();
    // LatticeServicesInstance's destructor reads this state to choose which actions must still
    // run, so it changes once the providers are done.
    setState(MODULE_STATE_UNINITIALIZED);
}

bool InternalServices::startModule() {
    setState(MODULE_STATE_STARTED);
    return true;
}

void InternalServices::stopModule() { setState(MODULE_STATE_STOPPED); }

}  // namespace lattice::services
