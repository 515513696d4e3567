/*
 * Gives route tests a device service whose behaviour they can steer and whose calls they can
 * count. An edit is a getRoutes followed by a putRoutes: the first raises mInEdit, the second
 * lowers it, and mMostInEdit keeps the peak, so a value above 1 means edits overlapped. Each
 * change of the list raises mVersion, from which the checksum is made. One mutex guards the list,
 * the version and the counters.
 */
#pragma once

// A legacy device service that keeps one watch's routes and area checksums in memory and
// counts what it is asked.

#include "core/common/Json.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/DeviceServiceBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace legacytest {

class FakeWatch : public TarnDevice {
public:
    explicit FakeWatch(const std::string& serial) : TarnDevice(identity(serial), nullptr) {}
    std::string getClassName() override { return "FakeWatch"; }
    bool isAlive() override { return true; }
    bool supportsUtf8Encoding() override { return mUtf8; }

    // Atomic, so a test may switch it while other threads ask.
    std::atomic<bool> mUtf8{true};

private:
    static NspExtendedDeviceInfo identity(const std::string& serial) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, "Strata", 6);
        // A serial longer than the field is cut to the field's size.
        std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
        info.swVersion = NspVersion(1, 6, 3);
        info.hwVersion = NspVersion(71, 0, 0);
        return info;
    }
};

class FakeRoutesService : public Vellum::DeviceServiceBase {
public:
    explicit FakeRoutesService(std::string serial)
        : mSerial(std::move(serial)), mWatch(std::make_shared<FakeWatch>(mSerial)) {}

    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override {
        return serial == mSerial ? mWatch : nullptr;
    }
    int supportsBinaryArea(const std::string& serial, bool& supported) const override {
        if (serial != mSerial) return DEVICE_RESULT_NOT_FOUND;
        supported = mBinaryArea;
        return DEVICE_RESULT_OK;
    }
    // The Routes checksum follows the version: "R1" at first, "R2" after one change. Any other
    // area stays at "W1". Reads for an unknown serial are counted too.
    int getBinAreaChecksum(const std::string& serial, const std::string& area, bool,
                           std::string& checksum) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mChecksumReads;
        if (serial != mSerial) return DEVICE_RESULT_NOT_FOUND;
        checksum = area == "Routes" ? "R" + std::to_string(mVersion) : "W1";
        return DEVICE_RESULT_OK;
    }
    int getRoutes(const std::string& serial, ltjson::Json& routes) const override {
        // The pause is copied under the lock and slept after its release, so other calls can enter
        // meanwhile. Failed reads return before mInEdit is raised.
        std::chrono::milliseconds pause;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mRouteReads;
            if (serial != mSerial) return DEVICE_RESULT_NOT_FOUND;
            if (mReadResult != DEVICE_RESULT_OK) return mReadResult;
            routes = mRoutes;
            pause = mPause;
            ++mInEdit;
            mMostInEdit = std::max(mMostInEdit, mInEdit);
        }
        // Leaves room for another edit of the same watch to overlap this one.
        std::this_thread::sleep_for(pause);
        return DEVICE_RESULT_OK;
    }
    int putRoutes(const std::string& serial, const ltjson::Json& routes,
                  std::string& checksum) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRouteWrites;
        // Lowered before the result checks, so a failed write also ends its edit. The test for
        // zero keeps a write without a read from wrapping the unsigned counter.
        if (mInEdit > 0) --mInEdit;
        if (serial != mSerial) return DEVICE_RESULT_NOT_FOUND;
        if (mWriteResult != DEVICE_RESULT_OK) return mWriteResult;
        mRoutes = routes;
        ++mVersion;
        // After the first write this is "R2W1", the checksums of both areas joined; without binary
        // areas it is empty.
        checksum = mBinaryArea ? "R" + std::to_string(mVersion) + "W1" : std::string();
        return DEVICE_RESULT_OK;
    }

    // The watch's routes changed behind the service's back.
    void changeOnWatch(const ltjson::Json& routes) {
        // Changes the checksum without counting a write.
        std::lock_guard<std::mutex> lock(mMutex);
        mRoutes = routes;
        ++mVersion;
    }
    ltjson::Json routes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRoutes;
    }

    // Must stay declared before mWatch, which the constructor builds from it.
    const std::string mSerial;
    const std::shared_ptr<FakeWatch> mWatch;
    bool mBinaryArea = true;
    int mReadResult = DEVICE_RESULT_OK;
    int mWriteResult = DEVICE_RESULT_OK;
    std::chrono::milliseconds mPause{0};

    // Mutable because the overridden service methods are const.
    mutable std::mutex mMutex;
    mutable ltjson::Json mRoutes{ltjson::Json::array{}};
    mutable unsigned mVersion = 1;
    mutable unsigned mChecksumReads = 0;
    mutable unsigned mRouteReads = 0;
    mutable unsigned mRouteWrites = 0;
    // Edits between their list read and their write, at once and at most.
    mutable unsigned mInEdit = 0;
    mutable unsigned mMostInEdit = 0;
};

}  // namespace legacytest
