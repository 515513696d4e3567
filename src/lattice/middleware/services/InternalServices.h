#pragma once

#include "lattice/middleware/services/LaunchableModule.h"
#include "lattice/middleware/services/LtInfoProvider.h"
#include "lattice/middleware/services/MetadataProvider.h"
#include "lattice/middleware/services/RoutingTableProvider.h"
#include "lattice/middleware/services/SubscriptionsInfoProvider.h"
#include "lattice/middleware/services/TimeProvider.h"

namespace lattice::services {

// The module "LtSrv": the providers through which a node answers questions about itself.
// Made with the middleware up; its operations run on execution context 0.
class InternalServices final : public LaunchableModule {
public:
    InternalServices();

    bool initModule() override;
    void deinitModule() override;
    bool startModule() override;
    void stopModule() override;

    const MetadataProvider& getMetadataProvider() const { return mMetadataProvider; }

private:
    MetadataProvider mMetadataProvider;
    RoutingTableProvider mRoutingTableProvider;
    LtInfoProvider mLtInfoProvider;
    SubscriptionsInfoProvider mSubscriptionsInfoProvider;
    TimeProvider mTimeProvider;
};

}  // namespace lattice::services
