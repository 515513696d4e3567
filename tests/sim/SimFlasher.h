#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "SimPathProvider.h"
#include "lattice/middleware/services/LaunchableModule.h"

namespace lattice::peer {

// The watch's flashing service (SimFlasher.json): a scripted switch of the system mode that
// restarts the watch (the link drops and comes back in the new mode), the two flash erases,
// the peripheral updater and its states, and the launchable module "Pup" that starts the
// updater by hand. Lives on the device context.
class SimFlasher final : public SimPathProvider {
public:
    // Drops every link now and listens again after downMs.
    using DropRoute = std::function<bool(std::uint32_t downMs)>;

    // A file of this name in the simulator's file-system root makes the module "Pup" exist.
    static constexpr const char* kPupFile = "SimFlash.pup";
    static constexpr std::uint32_t kForEver = 0xFFFFFFFF;

    // The module is made here, so during start-up, as modules must be.
    SimFlasher(const std::filesystem::path& root, DropRoute dropRoute);
    ~SimFlasher() override;

    // A switch of /Device/System/Mode: true when the script takes it over, with the status
    // to answer.
    bool switchMode(std::uint32_t mode, std::uint16_t& status);
    // The mode the watch came back in after a scripted switch (0 until it is back); false when
    // none was made.
    bool currentMode(std::uint8_t& mode) const;

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

private:
    class Pup;
    enum Resource : std::size_t {
        EXT_ERASE,
        INT_ERASE,
        UPDATER,
        UPDATER_START,
        MODE_SCRIPT,
        SCRIPT,
        COUNTS,
        RESOURCE_COUNT,
    };

    void startUpdater();

    DropRoute mDropRoute;
    std::unique_ptr<Pup> mPup;
    // The script.
    std::uint16_t mModeStatus = 0;
    std::uint8_t mLandIn = 0;
    std::uint32_t mDownMs = 300;
    bool mNeverBack = false;
    std::uint16_t mExtEraseStatus = 200;
    std::uint16_t mIntEraseStatus = 200;
    std::uint16_t mStartStatus = 200;
    std::uint16_t mStateStatus = 200;
    std::uint32_t mRunningPolls = 3;
    std::uint8_t mFinalState = 0;
    std::uint32_t mStartDropMs = 0;
    // What happened.
    using Clock = std::chrono::steady_clock;
    std::int32_t mMode = -1;
    Clock::time_point mLandsAt;
    bool mUpdaterStarted = false;
    std::uint32_t mPolls = 0;
    std::uint32_t mModeSwitches = 0;
    std::uint32_t mLastMode = 0;
    std::uint32_t mExtErases = 0;
    std::uint32_t mIntErases = 0;
    std::uint32_t mStarts = 0;
    bool mLastForce = false;
    std::uint32_t mStateReads = 0;
    std::uint32_t mPupStarts = 0;
    // What an answer points at while it is written.
    std::string mText;
    std::uint8_t mAnswer8 = 0;
};

}  // namespace lattice::peer
