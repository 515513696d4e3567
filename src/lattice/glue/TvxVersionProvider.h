#pragma once

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/engine/ResourceProvider.h"

namespace KDX {
namespace LT {

// Answers the built-in resource /TvxVersion of the service's own middleware with the
// service's version text. Lives on execution context 0.
class TvxVersionProvider : public lattice::ResourceProvider {
public:
    TvxVersionProvider();

    // On the provider's context.
    lattice::Result ltRegister();
    lattice::Result ltUnregister();

    void onGetRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;
};

}  // namespace LT
}  // namespace KDX
