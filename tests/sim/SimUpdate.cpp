/*
 * Plays a watch that receives packages, lets a client select one and then restarts into it. There
 * is no timer or thread: a Select stores the package and the time, and later calls derive from the
 * clock whether the watch is restarting or has finished. The script resource changes the battery
 * level, statuses, restart time and install state that the other answers use. Answers refer to
 * member storage, which therefore has to hold its contents until they are returned.
 */
#include "SimUpdate.h"

#include "lattice/middleware/value/AlienStructure.h"
#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace {

// In the order of the Resource enum, whose values which() is compared with and which index mIds.
constexpr const char* kPaths[] = {
    "/Device/Power/BatteryLevel", "/Update/Info",          "/Update/Select",
    "/SimUpdate/Script",          "/SimUpdate/LastSelect",
};

}  // namespace

SimUpdate::SimUpdate()
    : SimPathProvider("simupdate", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT) {}

void SimUpdate::received(Package package) {
    // The same package again replaces the one held.
    for (Package& held : mReceived) {
        // Packages match by descriptor, not by id, so a repeated transfer under a new packageId
        // takes over the old place in the list and the new id.
        if (held.descriptor == package.descriptor) {
            held = std::move(package);
            return;
        }
    }
    mReceived.push_back(std::move(package));
}

// Evaluated anew at each call, so a script that alters mRestartMs also moves the end of a running
// restart. With 300, a Select at 1000 ms restarts up to but not including 1300 ms.
bool SimUpdate::restarting() const {
    return mSelected && !mStayInApplication &&
           Clock::now() < mSelectedAt + std::chrono::milliseconds(mRestartMs);
}

// Leaves mode untouched when it answers false.
bool SimUpdate::restartMode(std::uint8_t& mode) {
    if (!restarting()) return false;
    mode = kUpdaterMode;
    return true;
}

// Lists the factory package first, then the received ones. A selected package stays pending during
// the restart and takes the scripted install state afterwards; if the watch stays in its
// application, it remains pending.
void SimUpdate::answerInfo(Request& request) {
    mListed.clear();
    mListed.push_back({1, kFactoryDescriptor});
    mListed.insert(mListed.end(), mReceived.begin(), mReceived.end());
    const bool installed = mSelected && !mStayInApplication && !restarting();
    mFields.clear();
    mFields.present().number(static_cast<std::int64_t>(mListed.size()));
    for (const Package& package : mListed) {
        std::uint8_t state = kPending;
        if (package.descriptor == kFactoryDescriptor) {
            state = kInstalled;
        } else if (installed && package.descriptor == mSelection.descriptor) {
            state = mInstallState;
        }
        mFields.present().property(package.descriptor.c_str()).property(state);
    }
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[INFO], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

void SimUpdate::onGetRequest(Request& request, const ParameterList&) {
    switch (which(request)) {
        case BATTERY:
            // The hook runs before the status and level are read, so what it changes or waits for
            // still affects this answer.
            if (beforeBattery) beforeBattery();
            if (mBatteryStatus != kOk) {
                returnResult(request, mBatteryStatus);
                return;
            }
            // The value is given an address, so the level is copied to a member rather than to a
            // local.
            mAnswer8 = mBattery;
            returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
            return;
        case INFO:
            // An unset hook counts as 0, and 0 means the normal list.
            if (const std::uint16_t status = infoStatus ? infoStatus() : 0) {
                returnResult(request, status);
                return;
            }
            answerInfo(request);
            return;
        case LAST_SELECT:
            returnResultInternal(request, kOk,
                                 Value(STRING, Value::kLocalFlags, 0, mLastSelect.data()));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimUpdate::onPutRequest(Request& request, const ParameterList& parameters) {
    // A missing flag reads as false.
    const auto flag = [&](std::size_t index) {
        const Value* value = givenParameter(parameters, index);
        return value != nullptr && value->castToBool();
    };
    switch (which(request)) {
        case SELECT: {
            const Value* id = givenParameter(parameters, 0);
            if (id == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            const std::uint32_t packageId = id->castTo<std::uint32_t>();
            // Recorded before the outcome is known, so refused and unknown selections can be read
            // back too. Package 7 with only the first flag set gives "7 1 0 0".
            mLastSelect = std::to_string(packageId) + " " + std::to_string(flag(1)) + " " +
                          std::to_string(flag(2)) + " " + std::to_string(flag(3));
            if (mSelectStatus != kOk) {
                returnResult(request, mSelectStatus);
                return;
            }
            // Only received packages can be selected, and the oldest with a matching id wins. When
            // none matches, an earlier selection stays in force.
            for (const Package& package : mReceived) {
                if (package.packageId != packageId) continue;
                mSelection = package;
                mSelected = true;
                // Selecting again starts the restart period over.
                mSelectedAt = Clock::now();
                returnResult(request, kOk);
                return;
            }
            returnResult(request, kNotFound);
            return;
        }
        // Parameters left out keep their present values, so a test can change one setting at a
        // time.
        case SCRIPT: {
            if (const Value* v = givenParameter(parameters, 0)) {
                mBattery = v->castTo<std::uint8_t>();
            }
            if (const Value* v = givenParameter(parameters, 1)) {
                mBatteryStatus = v->castTo<std::uint16_t>();
            }
            if (const Value* v = givenParameter(parameters, 2)) {
                mSelectStatus = v->castTo<std::uint16_t>();
            }
            if (const Value* v = givenParameter(parameters, 3)) {
                mRestartMs = v->castTo<std::uint32_t>();
            }
            if (const Value* v = givenParameter(parameters, 4)) {
                mInstallState = v->castTo<std::uint8_t>();
            }
            // Presence is tested first because flag() alone would turn a missing parameter into
            // false and reset the switch.
            if (givenParameter(parameters, 5) != nullptr) mStayInApplication = flag(5);
            returnResult(request, kOk);
            return;
        }
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

}  // namespace lattice::peer
