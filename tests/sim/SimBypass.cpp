/*
 * Serves one PUT resource as a module that can be started and stopped. Initialising registers the
 * resource and deinitialising removes it, while starting and stopping only flip a flag and the
 * reported state. A stopped module therefore still receives requests and answers them with
 * kUnavailable.
 */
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
    if (!mStarted) {
        returnResult(request, kUnavailable);
        return;
    }
    // The device's resource path, then where to forward it (optional).
    const auto text = [&parameters](std::size_t index) -> const char* {
        // A missing parameter, one of another type and one without data all read as null, so the
        // caller needs a single test.
        const Value* value = index < parameters.getCount() ? parameters.getValue(index) : nullptr;
        if (value == nullptr || value->getType() != STRING || value->getData() == nullptr) {
            return nullptr;
        }
        return static_cast<const char*>(value->getData());
    };
    const char* path = text(0);
    if (path == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    // With "/A" and "/B" the text is "bypass in place: /A -> /B"; without a second parameter it
    // ends after "/A".
    mText = std::string("bypass in place: ") + path;
    if (const char* remote = text(1)) mText += std::string(" -> ") + remote;
    returnResultInternal(request, kAccepted, Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

}  // namespace lattice::peer
