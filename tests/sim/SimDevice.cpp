/*
 * Plays a watch's system resources from a few members, and passes what concerns the rest of the
 * simulator to the hooks. A request is mapped by which() to an index that the switches act on.
 * Scalars and texts are put in members first and answered by address, while records are filled
 * into mFields and sent by answerRecord under their declared type. State set by PUT, namely the
 * mode, the clock offset and the busy state, is what later GETs report. registerResources has to
 * succeed before requests can be matched, since it fills mIds.
 */
#include "SimDevice.h"

#include <chrono>
#include <cstdio>

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace {

// Listed in the order of the Resource enum, whose values index mIds. An entry added here needs its
// enumerator at the same place.
constexpr const char* kPaths[] = {
    "/Info",
    "/System/Mode",
    "/Device/System/Mode",
    "/Dev/Time",
    "/Dev/System/Memory/Free",
    "/Dev/Sample",
    "/Dev/Slot/0/Name",
    "/Sync/BusyState",
    "/Sim/Silent",
    "/Sim/MetaRequests",
    "/Sim/MetadataVariant",
    "/Sim/Route",
};

// Whole seconds since the Unix epoch by the host's clock, without the offset a peer may have set.
std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SimDevice::SimDevice(Identity identity, Hooks hooks)
    : ResourceProvider("simdevice", SIM_CONTEXT_DEVICE),
      mIdentity(std::move(identity)),
      mHooks(std::move(hooks)) {}

bool SimDevice::registerResources() {
    // The look-up comes first because it fills the ids that the registration uses; if it fails,
    // nothing is registered.
    return lookUpResources(*this, kPaths, RESOURCE_COUNT, mIds) &&
           registerProviderResources(RESOURCE_COUNT, mIds) == kOk;
}

void SimDevice::unregisterResources() { unregisterProviderResources(RESOURCE_COUNT, mIds); }

int SimDevice::which(const Request& request) const {
    return resourceIndex(mIds, RESOURCE_COUNT, request);
}

// The caller must have filled mFields for this type beforehand, since the structure reads its
// members through the accessor. If no type is found for the resource's GET, the answer is
// kInternalError.
void SimDevice::answerRecord(Request& request, Resource resource) {
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[resource], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

void SimDevice::onGetRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case INFO:
            // Set afresh on each request, so the hook starts from these defaults and not from what
            // it wrote the last time.
            mVariant = "Quarrymoor";
            mSw = "2.4.1";
            // Runs before the fields are filled: changing a string can invalidate the pointer
            // c_str() gave earlier.
            if (mHooks.identity) mHooks.identity(mVariant, mSw);
            mFields.clear();
            mFields.property(mIdentity.serial.c_str())
                .property("Kelvor")
                .property(mVariant.c_str())
                .property(mIdentity.productName.c_str())
                .property(mSw.c_str())
                .property("B2");
            answerRecord(request, INFO);
            return;
        case SYSTEM_MODE:
        case DEVICE_SYSTEM_MODE: {
            mFields.clear();
            // A copy, so what the hook reports during a restart leaves the stored mode as it was.
            std::uint8_t mode = mMode;
            if (mHooks.restartMode) mHooks.restartMode(mode);
            mFields.property(mode);
            // -1 means that no mode has been set by PUT yet; the optional member is then marked
            // absent.
            if (mPreviousMode >= 0) {
                mFields.property(mPreviousMode);
            } else {
                mFields.present(false);
            }
            // Both mode paths give the same fields, but each is answered under the type its own
            // path declares.
            answerRecord(request, static_cast<Resource>(which(request)));
            return;
        }
        case TIME:
            // Only the distance to the host's clock is kept, so the simulated clock goes on
            // running. A time put as 1600 when the host has 1000 stores 600, and a GET five
            // seconds later gives 1605.
            mAnswer64 = secondsNow() + mClockOffset;
            returnResultInternal(request, kOk, Value(INT64, Value::kLocalFlags, 0, &mAnswer64));
            return;
        case FREE_MEMORY:
            mAnswer32 = mIdentity.freeMemory;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        // The calls follow the order of the record's members. An optional member starts with
        // present(), or is just present(false) when left out, so a change of the type needs the
        // matching change here.
        case SAMPLE:
            // Nested, with an absent optional member at both levels, an enumeration and an
            // array.
            mFields.clear();
            mFields.property(1).property(2);                            // id, kind Run
            mFields.present().property(601234567).property(249876543);  // position
            mFields.present(false);                                     // no altitude
            mFields.present().number(3).number(120).number(135).number(150);
            mFields.present(false);  // no note
            answerRecord(request, SAMPLE);
            return;
        case SLOT_NAME: {
            const Value* index = givenParameter(parameters, 0);
            // A missing index becomes -1 and fails the range check like any other bad slot; 0 to 3
            // are valid.
            const std::int32_t slot = index != nullptr ? index->castTo<std::int32_t>() : -1;
            if (slot < 0 || slot >= kSlotCount) {
                returnResult(request, kNotSatisfiable);
                return;
            }
            mText = "Slot " + std::to_string(slot);
            returnResultInternal(request, kOk,
                                 Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        }
        case BUSY_STATE:
            mAnswer8 = mBusy;
            returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
            return;
        case SILENT:
            // Never answered: the requester sees its own time-out.
            return;
        case META_REQUESTS:
            mAnswer32 = mHooks.metaRequests ? mHooks.metaRequests() : 0;
            returnResultInternal(request, kOk, Value(UINT32, Value::kLocalFlags, 0, &mAnswer32));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimDevice::onPutRequest(Request& request, const ParameterList& parameters) {
    const Value* first = givenParameter(parameters, 0);
    switch (which(request)) {
        case SYSTEM_MODE:
        case DEVICE_SYSTEM_MODE: {
            // 255 stands for a missing parameter. It lies beyond kModeCount, so the check further
            // down answers kBadRequest for it.
            const std::uint32_t mode = first != nullptr ? first->castTo<std::uint32_t>() : 255;
            std::uint16_t status = kOk;
            // The hook is asked before the range check, so it may also take modes this class would
            // refuse. When it takes the switch over, mMode and mPreviousMode stay unchanged here.
            if (first != nullptr && mHooks.switchMode && mHooks.switchMode(mode, status)) {
                returnResult(request, status);
                return;
            }
            if (mode >= kModeCount) {
                returnResult(request, kBadRequest);
                return;
            }
            // Saved before mMode is overwritten: going from 5 to 2 leaves 5 as the previous mode.
            // Putting the current mode again makes both equal.
            mPreviousMode = mMode;
            mMode = static_cast<std::uint8_t>(mode);
            returnResult(request, kOk);
            return;
        }
        case TIME:
            if (first == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            mClockOffset = first->castTo<std::int64_t>() - secondsNow();
            returnResult(request, kOk);
            return;
        case SAMPLE:
            // Sent back as it came, so a peer sees its own record's round trip.
            if (first == nullptr || !first->isStructure()) {
                returnResult(request, kBadRequest);
                return;
            }
            returnResultInternal(request, kOk, *first);
            return;
        case BUSY_STATE:
            if (first == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            mBusy = first->castTo<std::uint8_t>();
            returnResult(request, kOk);
            // The requester is answered before the subscribers are notified, and a PUT of an
            // unchanged value notifies them too. The update has its own scalar, apart from the
            // mAnswer8 that GET and subscribe answers use.
            mUpdate8 = mBusy;
            updateResourceInternal(mIds[BUSY_STATE], Value(UINT8, Value::kLocalFlags, 0, &mUpdate8),
                                   ParameterList::Empty);
            return;
        case METADATA_VARIANT: {
            std::string hash;
            if (first == nullptr || !mHooks.metadataVariant ||
                !mHooks.metadataVariant(first->castTo<std::uint8_t>(), hash)) {
                returnResult(request, kInternalError);
                return;
            }
            mText = hash;
            returnResultInternal(request, kOk,
                                 Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        }
        case ROUTE:
            if (first == nullptr || !mHooks.dropRoute ||
                !mHooks.dropRoute(first->castTo<std::uint32_t>())) {
                // One status covers a missing parameter, a missing hook and a hook that declines.
                returnResult(request, kConflict);
                return;
            }
            returnResult(request, kOk);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimDevice::onSubscribe(Request& request, const ParameterList&) {
    if (which(request) != BUSY_STATE) {
        returnResult(request, kNotImplemented);
        return;
    }
    // The answer carries the current value, so a subscriber knows the state before the first
    // notification.
    mAnswer8 = mBusy;
    returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
}

void SimDevice::onUnsubscribe(Request& request, const ParameterList&) {
    returnResult(request, which(request) == BUSY_STATE ? kOk : kNotImplemented);
}

}  // namespace lattice::peer
