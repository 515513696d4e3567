/*
 * Lets a test drive requests to the peer from inside the simulator. A PUT with a path starts a
 * chain: the path is resolved to a resource id, the GET or subscription is sent to that id, and
 * its result answers the PUT that was held back meanwhile. One such chain runs at a time, guarded
 * by mBusy. Notifications arrive apart from it and are only counted and kept as text for the two
 * GET resources.
 */
#include "SimClient.h"

#include <cinttypes>
#include <cstdio>

#include "lattice/middleware/protocol/ByteStream.h"
#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace {

constexpr const char* kPaths[] = {"/Sim/Client/Get", "/Sim/Client/Subscribe",
                                  "/Sim/Client/Notifications", "/Sim/Client/Last"};

}  // namespace

SimClient::SimClient()
    : ResourceProvider("simclient", SIM_CONTEXT_DEVICE),
      ResourceClient("simclient", SIM_CONTEXT_DEVICE) {}

// Registration uses the ids that the lookup fills in, so it runs second and is skipped when the
// lookup fails.
bool SimClient::registerResources() {
    return lookUpResources(*this, kPaths, RESOURCE_COUNT, mIds) &&
           registerProviderResources(RESOURCE_COUNT, mIds) == kOk;
}

void SimClient::unregisterResources() { unregisterProviderResources(RESOURCE_COUNT, mIds); }

int SimClient::which(const Request& request) const {
    return resourceIndex(mIds, RESOURCE_COUNT, request);
}

// Turns a value into short text for an answer. Types that are not plain integers are handled
// first, as whatever reaches the end is cast to a signed 64-bit integer.
std::string SimClient::describe(const Value& value) {
    if (value.getType() == NONE || value.getData() == nullptr) {
        return "";
    }
    if (value.getType() == STRING) {
        return static_cast<const char*>(value.getData());
    }
    if (value.getType() == LIST_OF_BYTES) {
        const auto* stream = static_cast<const ByteStream*>(value.getData());
        return "<bytes " + std::to_string(stream->getChunkLength()) + ">";
    }
    if (value.isStructure()) {
        return "<structure>";
    }
    if (value.getType() == FLOAT || value.getType() == DOUBLE) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", value.castTo<double>());
        return text;
    }
    // Kept apart from the signed cast below, which could not represent values above the INT64
    // maximum.
    if (value.getType() == UINT64) {
        return std::to_string(value.castTo<std::uint64_t>());
    }
    return std::to_string(value.castTo<std::int64_t>());
}

void SimClient::onGetRequest(Request& request, const ParameterList&) {
    switch (which(request)) {
        case NOTIFICATIONS:
            // The answer points at a copy, so a notification that comes later moves the counter
            // and not this value.
            mAnswer32 = mNotifications;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        case LAST:
            mText = mLast;
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimClient::onPutRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    if (resource != GET && resource != SUBSCRIBE) {
        returnResult(request, kNotImplemented);
        return;
    }
    const char* path = textParameter(parameters, 0);
    if (path == nullptr) {
        returnResult(request, kBadRequest);
        return;
    }
    // There is one mPending and one mOperation, so a second PUT is refused until the first has its
    // answer.
    if (mBusy) {
        returnResult(request, kConflict);
        return;
    }
    // Remembered for onGetResourceResult, which sends the actual request once the path has an id.
    mOperation = resource == GET ? REQUEST_GET : REQUEST_SUBSCRIBE;
    const Result sent = asyncGetResource(path);
    if (sent != kOk && sent != kAccepted) {
        returnResult(request, kInternalError);
        return;
    }
    // Answered when the peer did; the copy takes the request over.
    mPending = request;
    mBusy = true;
}

// Ends the chain and answers the held PUT. That answer is kOk even when the peer refused; the
// peer's result is the number in the text. Result 200 with the integer 7 gives "200 7", and a
// value without text leaves just the number. Clearing mBusy first means a further result finds
// nothing to answer.
void SimClient::finish(Result result, const Value* value) {
    if (!mBusy) {
        return;
    }
    mBusy = false;
    mText = std::to_string(result);
    if (value != nullptr) {
        const std::string text = describe(*value);
        if (!text.empty()) {
            mText += " " + text;
        }
    }
    returnResultInternal(mPending, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
}

void SimClient::onGetResourceResult(std::uint16_t, ResourceId resource, Result result) {
    if (!mBusy) {
        return;
    }
    // An unresolved path ends the chain here, with the lookup's own result and no value.
    if (result != kOk) {
        finish(result, nullptr);
        return;
    }
    const Result sent =
        asyncRequest(resource, mOperation, ResourceClient::AsyncRequestOptions::Empty);
    // When sending succeeds nothing is answered yet; onGetResult or onSubscribeResult finishes the
    // chain.
    if (sent != kOk && sent != kAccepted) {
        finish(sent, nullptr);
    }
}

void SimClient::onGetResult(std::uint16_t, ResourceId, Result result, const Value& value) {
    finish(result, &value);
}

void SimClient::onSubscribeResult(std::uint16_t, ResourceId, Result result, const Value& value) {
    finish(result, &value);
}

// All subscriptions share this counter and text, so mLast holds the newest value whichever
// resource sent it.
void SimClient::onNotify(ResourceId, const Value& value, const ParameterList&) {
    ++mNotifications;
    mLast = describe(value);
}

}  // namespace lattice::peer
