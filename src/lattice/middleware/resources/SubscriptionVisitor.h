#pragma once

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ResourceId.h"

namespace lattice {

class ParameterList;

// Called per subscription by enumerateSubscriptions, without the instance's lock.
class SubscriptionVisitor {
public:
    virtual ~SubscriptionVisitor() = default;
    virtual void operator()(ResourceId resourceId, ClientId clientId,
                            const ParameterList& parameters) = 0;
};

}  // namespace lattice
