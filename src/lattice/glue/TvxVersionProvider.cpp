/*
 * Registers a single built-in resource id with the middleware and answers a GET on it with the
 * service's version text, fetched again for each request.
 */
#include "lattice/glue/TvxVersionProvider.h"

#include <cstdint>
#include <string>

#include "core/common/Version.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/Value.h"

namespace KDX {
namespace LT {

namespace {
constexpr std::uint8_t kContext = 0;
constexpr std::uint16_t kTvxVersionResource = 0x0B00;
}  // namespace

TvxVersionProvider::TvxVersionProvider()
    : lattice::ResourceProvider("TvxVersionProvider", kContext) {}

lattice::Result TvxVersionProvider::ltRegister() {
    return registerProviderResources(1, &kTvxVersionResource);
}

lattice::Result TvxVersionProvider::ltUnregister() {
    return unregisterProviderResources(1, &kTvxVersionResource);
}

void TvxVersionProvider::onGetRequest(lattice::Request& request, const lattice::ParameterList&) {
    // Held in a named local because the Value is built from version.data(): the characters have to
    // stay valid until returnResultInternal() has returned.
    std::string version = Vellum::getVersionString();
    returnResultInternal(
        request, lattice::kOk,
        lattice::Value(lattice::STRING, lattice::Value::kLocalFlags, 0, version.data()));
}

}  // namespace LT
}  // namespace KDX
