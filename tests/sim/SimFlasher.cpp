/*
 * Answers the flashing resources from scripted settings and counts what was asked, so a test sets
 * the statuses first and reads the counts afterwards. A mode switch comes in through switchMode,
 * and currentMode then tells its outcome by the clock. The updater is started by a PUT or by the
 * Pup module, both through startUpdater, and goes by polls instead of time: only GETs of its state
 * move it on from running to its final state.
 */
#include "SimFlasher.h"

#include <system_error>

#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace {

// In the order of the Resource enum, since handlers compare the result of which with its members.
constexpr const char* kPaths[] = {
    "/Dev/ExtFlashImage/Erase",
    "/Device/Test/EraseIntFlash",
    "/Device/System/PeripheralUpdater",
    "/Device/System/PeripheralUpdater/Start",
    "/SimFlash/Mode",
    "/SimFlash/Script",
    "/SimFlash/Counts",
};

constexpr std::uint16_t kAccepted = 202;
constexpr std::uint8_t kRunning = 2;
// The mode a restarting watch tells, and how long the link stays up after the switch's answer.
constexpr std::uint8_t kRestarting = 0;
constexpr std::chrono::milliseconds kDropDelay{100};

// The script member at index, when given, replaces the setting.
template <class T>
void take(const ParameterList& parameters, std::size_t index, T& setting) {
    if (const Value* v = givenParameter(parameters, index)) setting = v->castTo<T>();
}

}  // namespace

// Started by the launcher's module command; runs on the device context like its owner.
class SimFlasher::Pup final : public LaunchableModule {
public:
    explicit Pup(SimFlasher& owner) : LaunchableModule("Pup", SIM_CONTEXT_DEVICE), mOwner(owner) {}

    bool initModule() override {
        setState(MODULE_STATE_INITIALIZED);
        return true;
    }
    void deinitModule() override { setState(MODULE_STATE_UNINITIALIZED); }
    // Goes straight to startUpdater, so the scripted start status plays no part and the start is
    // counted in pupStart, not in start.
    bool startModule() override {
        setState(MODULE_STATE_STARTED);
        ++mOwner.mPupStarts;
        mOwner.startUpdater();
        return true;
    }
    void stopModule() override { setState(MODULE_STATE_STOPPED); }

private:
    // The owner holds this module in mPup, so the reference stays good for the module's life.
    SimFlasher& mOwner;
};

SimFlasher::SimFlasher(const std::filesystem::path& root, DropRoute dropRoute)
    : SimPathProvider("simflasher", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mDropRoute(std::move(dropRoute)) {
    std::error_code ignored;
    if (std::filesystem::exists(root / kPupFile, ignored)) {
        mPup = std::make_unique<Pup>(*this);
    }
}

// Defined here because destroying the unique_ptr needs the complete Pup type, which the header
// only declares.
SimFlasher::~SimFlasher() = default;

// With a mode status of 0 the script is not in charge: nothing is counted and status is left
// alone. Otherwise the switch counts even when refused, but only 202 changes the mode, to mLandIn
// if that is set and else to the mode asked for.
bool SimFlasher::switchMode(std::uint32_t mode, std::uint16_t& status) {
    if (mModeStatus == 0) return false;
    ++mModeSwitches;
    mLastMode = mode;
    status = mModeStatus;
    if (status != kAccepted) return true;
    // The watch restarts into its new mode: it is away while the link is down, and until it
    // is back it tells no mode, so that nobody mistakes the old one for the new.
    mMode = mLandIn != 0 ? mLandIn : static_cast<std::uint8_t>(mode);
    // With a down time of 300 ms the watch is back 400 ms from now, the drop delay included. A
    // watch that never returns gets a time that is not reached, so currentMode keeps telling 0.
    mLandsAt = mNeverBack ? Clock::time_point::max()
                          : Clock::now() + kDropDelay + std::chrono::milliseconds(mDownMs);
    if (mDropRoute) mDropRoute(mNeverBack ? kForEver : mDownMs);
    return true;
}

// No event marks the landing; each call compares the clock with mLandsAt. A negative mMode means
// no switch was carried out, and mode is then left untouched.
bool SimFlasher::currentMode(std::uint8_t& mode) const {
    if (mMode < 0) return false;
    mode = Clock::now() < mLandsAt ? kRestarting : static_cast<std::uint8_t>(mMode);
    return true;
}

void SimFlasher::startUpdater() {
    mUpdaterStarted = true;
    // A repeated start goes through the running polls again.
    mPolls = 0;
    // Like the watch, which resets once its updater runs.
    if (mStartDropMs != 0 && mDropRoute) mDropRoute(mStartDropMs);
}

void SimFlasher::onGetRequest(Request& request, const ParameterList&) {
    switch (which(request)) {
        case EXT_ERASE:
            ++mExtErases;
            returnResult(request, mExtEraseStatus);
            return;
        case INT_ERASE:
            ++mIntErases;
            returnResult(request, mIntEraseStatus);
            return;
        case UPDATER:
            ++mStateReads;
            // A scripted failure counts as a state read but uses up none of the running polls.
            if (mStateStatus != kOk) {
                returnResult(request, mStateStatus);
                return;
            }
            // With mRunningPolls 3, the first three GETs after a start answer 2 and the fourth
            // answers mFinalState. Before a start the answer is 0.
            if (mUpdaterStarted && (mRunningPolls == kForEver || mPolls < mRunningPolls)) {
                ++mPolls;
                mAnswer8 = kRunning;
            } else {
                mAnswer8 = mUpdaterStarted ? mFinalState : 0;
            }
            returnResultInternal(request, kOk, Value(UINT8, Value::kLocalFlags, 0, &mAnswer8));
            return;
        case COUNTS:
            // Reading sets nothing back, so a test that wants the effect of one step compares two
            // readings.
            mText =
                "modeSwitch=" + std::to_string(mModeSwitches) +
                " lastMode=" + std::to_string(mLastMode) +
                " extErase=" + std::to_string(mExtErases) +
                " intErase=" + std::to_string(mIntErases) + " start=" + std::to_string(mStarts) +
                " lastForce=" + std::to_string(mLastForce ? 1 : 0) +
                " state=" + std::to_string(mStateReads) + " pupStart=" + std::to_string(mPupStarts);
            returnResultInternal(request, kOk, Value(STRING, Value::kLocalFlags, 0, mText.data()));
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

void SimFlasher::onPutRequest(Request& request, const ParameterList& parameters) {
    switch (which(request)) {
        case UPDATER_START: {
            const Value* force = givenParameter(parameters, 0);
            if (force == nullptr) {
                returnResult(request, kBadRequest);
                return;
            }
            ++mStarts;
            mLastForce = force->castToBool();
            // Answered before the updater starts, because startUpdater may drop the link the
            // answer travels on. A start with another scripted status is counted but starts
            // nothing.
            returnResult(request, mStartStatus);
            if (mStartStatus == kOk) startUpdater();
            return;
        }
        case MODE_SCRIPT:
            // Members left out keep what earlier PUTs set. A switch already made is not changed,
            // as switchMode has fixed its mode and return time.
            take(parameters, 0, mModeStatus);
            take(parameters, 1, mLandIn);
            take(parameters, 2, mDownMs);
            if (const Value* v = givenParameter(parameters, 3)) mNeverBack = v->castToBool();
            returnResult(request, kOk);
            return;
        case SCRIPT:
            take(parameters, 0, mExtEraseStatus);
            take(parameters, 1, mIntEraseStatus);
            take(parameters, 2, mStartStatus);
            take(parameters, 3, mStateStatus);
            // Takes hold for a running updater too: lowered from 3 to 1 after two polls, the next
            // GET tells the final state.
            take(parameters, 4, mRunningPolls);
            take(parameters, 5, mFinalState);
            take(parameters, 6, mStartDropMs);
            returnResult(request, kOk);
            return;
        default:
            returnResult(request, kNotImplemented);
            return;
    }
}

}  // namespace lattice::peer
