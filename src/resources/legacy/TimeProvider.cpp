/*
 * Answers a GET of one resource with the whole seconds of the clock given at construction. init
 * and uninit do not touch the registration themselves: they have registerResources and
 * unregisterResources run on the provider's execution context, and those set the flag that init
 * and uninit test first.
 */
#include "resources/legacy/TimeProvider.h"

#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/Value.h"

#include <utility>

namespace KDX {
namespace LT {

namespace {
constexpr std::uint8_t kContext = 1;
}  // namespace

TimeProvider::TimeProvider(Clock clock)
    : lattice::ResourceProvider("TimeProvider", kContext), mClock(std::move(clock)) {}

TimeProvider::~TimeProvider() = default;

void TimeProvider::init() {
    if (mRegistered) return;
    auto run = [this] { registerResources(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(getExecutionContextId(), run, false);
}

void TimeProvider::uninit() {
    if (!mRegistered) return;
    auto run = [this] { unregisterResources(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(getExecutionContextId(), run, false);
}

// An override has to call this one too: the flag is private, and while it stays false a second
// init would register again.
void TimeProvider::registerResources() {
    registerProviderResources(1, &kLocalResourceId);
    mRegistered = true;
}

void TimeProvider::unregisterResources() {
    unregisterProviderResources(1, &kLocalResourceId);
    mRegistered = false;
}

void TimeProvider::onGetRequest(lattice::Request& request, const lattice::ParameterList&) {
    if (request.getResourceId().getValue() != kResourceId) {
        returnResult(request, lattice::kNotAcceptable);
        return;
    }
    mAnswer = getTime();
    returnResultInternal(request, lattice::kOk,
                         lattice::Value(lattice::INT64, lattice::Value::kLocalFlags, 0, &mAnswer));
}

std::int64_t TimeProvider::getTime() const {
    // The cast drops the fraction, so 1.9 seconds after the epoch gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

}  // namespace LT
}  // namespace KDX
