#pragma once

namespace lattice::services {

class InternalServices;
class StartupProvider;

// The built-in services of a node: the startup provider and the module "LtSrv", each in static
// storage of its own, so one instance exists at a time. Made right after the middleware is
// initialised and freed before it shuts down; both objects are made and freed on execution
// context 0, wherever the instance itself is.
class LatticeServicesInstance {
public:
    static constexpr const char* LAUNCHABLE_NAME = "LtSrv";

    LatticeServicesInstance();
    ~LatticeServicesInstance();
    LatticeServicesInstance(const LatticeServicesInstance&) = delete;
    LatticeServicesInstance& operator=(const LatticeServicesInstance&) = delete;

    StartupProvider* getStartupProvider() const { return mStartupProvider; }
    InternalServices* getInternalServices() const { return mInternalServices; }

private:
    StartupProvider* mStartupProvider = nullptr;
    InternalServices* mInternalServices = nullptr;
};

}  // namespace lattice::services
