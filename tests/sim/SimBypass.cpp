#include "SimBypass.h"

#include "SimMetadata.h"

namespace lattice::peer {

// On the context the shared metadata gives /Lattice/Test/Bypass.
SimBypass::SimBypass()
    : ResourceProvider(LAUNCHABLE_NAME, SIM_CONTEXT_APPLICATION),
      LaunchableModule(LAUNCHABLE_NAME, SIM_CONTEXT_APPLICATION) {}

bool SimBypass::initModule() {
    const bool ok = registerProviderResources(1, &kBypassResource) == kOk;
    setState(ok ? MODULE_STATE_INITIALIZED : MODULE_STATE_INIT_FAILED);
    return ok;
}

void SimBypass::deinitModule() {
    unregisterProviderResources(1, &kBypassResource);
    mStarted = false;
    setState(MODULE_STATE_UNINITIALIZED);
}

bool SimBypass::startModule() {
    mStarted = true;
    setState(MODULE_STATE_STARTED);
    return true;
}

void SimBypass::stopModule() {
    mStarted = false;
    setState(MODULE_STATE_STOPPED);
}

void SimBypass::onPutRequest(Request& request, const ParameterList& parameters) {
    const Value* contract = parameters.getCount() > 0 ? parameters.getValue(0) : nullptr;
    if (!mStarted) {
        returnResult(request, kUnavailable);
        return;
    }
    if (contract == nullptr || contract->getType() != STRING || contract->getData() == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    mText = std::string("bypass in place: ") + static_cast<const char*>(contract->getData());
    returnResultInternal(request, kAccepted, Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

}  // namespace lattice::peer
