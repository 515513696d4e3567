#pragma once

#include "SimNspDevice.h"
#include "SimNspEndpoint.h"
#include "SimWatch.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace legacysim {

// A watch's update loader: after an acknowledged update-mode command (2/2) the watch drops its
// connection and comes back under the loader's device name, and after a reset (2/0) or an
// application start (2/3) it comes back as the application it was; when the loader took
// firmware data in between, without the user's data (SimWatch::forgetUserData). A refused or unanswered
// command (the watch's error flags and silence) restarts nothing. One thread, joined here.
class SimLoader {
public:
    SimLoader(SimNspDevice& device, SimWatch& watch, SimNspEndpoint& endpoint,
              std::string loaderName = "BSL");
    ~SimLoader();
    SimLoader(const SimLoader&) = delete;
    SimLoader& operator=(const SimLoader&) = delete;

    // From the next restart that follows firmware data on, the application comes back with
    // this software version (major, minor, patch), as a firmware of another version would.
    void setUpdatedVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);

    // Restarts so far: into the loader and back into the application.
    unsigned loaderStarts() const;
    unsigned applicationStarts() const;

private:
    void run();

    SimNspDevice& mDevice;
    SimWatch& mWatch;
    SimNspEndpoint& mEndpoint;
    SimIdentity mApplication;
    std::string mLoaderName;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::uint8_t> mPending;
    bool mStopping = false;
    unsigned mLoaderStarts = 0;
    unsigned mApplicationStarts = 0;
    std::size_t mChunksSeen = 0;
    bool mUpdated = false;
    std::uint8_t mUpdatedVersion[3] = {0, 0, 0};
    std::thread mThread;
};

}  // namespace legacysim
