/*
 * Turns restart commands seen by the watch into a changed device identity and a dropped
 * connection. The watch's hook queues the command's sub id, and a thread owned here carries out
 * the restarts in order. The application identity is taken from the device at construction, so the
 * device must have its identity by then.
 */
#include "SimLoader.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace legacysim {

namespace {
constexpr std::uint8_t kUpdateMode = 2;
}

SimLoader::SimLoader(SimNspDevice& device, SimWatch& watch, SimNspEndpoint& endpoint,
                     std::string loaderName)
    : mDevice(device),
      mWatch(watch),
      mEndpoint(endpoint),
      mApplication(device.identity()),
      mLoaderName(std::move(loaderName)) {
    mThread = std::thread(&SimLoader::run, this);
    // The hook runs on the endpoint's thread under the watch's and the device's locks: it
    // only queues the restart for the loader's thread.
    mWatch.setRestartHook([this](std::uint8_t subId) {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mPending.push_back(subId);
        }
        mWake.notify_all();
    });
}

SimLoader::~SimLoader() {
    // The hook goes first, since it captures this object; then the thread is told to stop and
    // joined.
    mWatch.setRestartHook(nullptr);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void SimLoader::setUpdatedVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    std::lock_guard<std::mutex> guard(mMutex);
    mUpdated = true;
    mUpdatedVersion[0] = major, mUpdatedVersion[1] = minor, mUpdatedVersion[2] = patch;
}

unsigned SimLoader::loaderStarts() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLoaderStarts;
}

unsigned SimLoader::applicationStarts() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mApplicationStarts;
}

void SimLoader::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] { return mStopping || !mPending.empty(); });
        // Stopping wins over restarts still queued, which are dropped.
        if (mStopping) return;
        const std::uint8_t subId = mPending.front();
        mPending.pop_front();
        const bool updated = mUpdated;
        std::uint8_t version[3];
        std::copy(std::begin(mUpdatedVersion), std::end(mUpdatedVersion), version);
        // The hook takes this mutex while holding the watch's and the device's locks. Calling
        // either of them with it held would reverse that order and could deadlock.
        lock.unlock();
        const std::size_t chunks = mWatch.firmwareChunks().size();
        // Compares with the count at the previous restart: 0 chunks on entering the loader and 120
        // on leaving it means flashed, while a further reset still at 120 does not.
        const bool flashed = subId != kUpdateMode && chunks > mChunksSeen;
        // Stored in the kept identity, so later restarts retain the new version.
        if (flashed && updated) std::copy(std::begin(version), std::end(version), mApplication.sw);
        SimIdentity identity = mApplication;
        if (subId == kUpdateMode) identity.name = mLoaderName;
        if (flashed) mWatch.forgetUserData();
        mChunksSeen = chunks;
        // Waits for the device's lock, so the acknowledgement is out before the link drops.
        mDevice.setIdentity(identity);
        mEndpoint.dropConnection();
        lock.lock();
        ++(subId == kUpdateMode ? mLoaderStarts : mApplicationStarts);
    }
}

}  // namespace legacysim
