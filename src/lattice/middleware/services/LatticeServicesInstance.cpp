#include "lattice/middleware/services/LatticeServicesInstance.h"

#include <new>

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/services/InternalServices.h"
#include "lattice/middleware/services/StartupProvider.h"

namespace lattice::services {

namespace {

alignas(StartupProvider) unsigned char s_StartupProviderMemoryReservation[sizeof(StartupProvider)];
alignas(
    InternalServices) unsigned char s_InternalServicesMemoryReservation[sizeof(InternalServices)];

// Providers are made and freed on their context (or with the middleware down), so that no
// request or notification meets one half built or half gone.
template <typename F>
void onContextZero(F f) {
    Lattice& instance = Lattice::getInstance();
    if (!instance.isInitialized() || instance.getCurrentContextId() == 0) {
        f();
        return;
    }
    DpcFunctor::SyncDpcFunctionCallWrapper call(0, f, false);
    if (!call.wasRun()) {
        f();
    }
}

}  // namespace

LatticeServicesInstance::LatticeServicesInstance() {
    onContextZero([this] {
        mStartupProvider = new (s_StartupProviderMemoryReservation) StartupProvider();
        mInternalServices = new (s_InternalServicesMemoryReservation) InternalServices();
    });
}

LatticeServicesInstance::~LatticeServicesInstance() {
    onContextZero([this] {
        if (mInternalServices != nullptr) {
            // Deinitialised first if still running, so that no resource stays registered.
            const std::uint8_t actions = StartupProvider::makeCommand(
                MODULE_COMMAND_DEINITIALIZE, mInternalServices->getState());
            if (actions != 0 && actions != StartupProvider::ACTION_INVALID &&
                Lattice::getInstance().isInitialized()) {
                StartupProvider::executeCommand(*mInternalServices, actions);
            }
            mInternalServices->~InternalServices();
            mInternalServices = nullptr;
        }
        if (mStartupProvider != nullptr) {
            mStartupProvider->~StartupProvider();
            mStartupProvider = nullptr;
        }
    });
}

}  // namespace lattice::services
