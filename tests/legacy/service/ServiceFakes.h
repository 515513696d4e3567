#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/service/MobileApp.h"
#include "support/WaitFor.h"

namespace servicetest {

// An end device of no protocol family (a CSP dive computer, say), without a host.
class FakeEndDevice : public EndDevice {
public:
    explicit FakeEndDevice(std::string serial, std::string className = "FakeDiveDevice")
        : mSerial(std::move(serial)), mClassName(std::move(className)) {}

    bool queryDevice() override { return true; }
    bool isValid() override { return mValid; }
    bool isAlive() override { return mAlive; }
    std::string getName() override { return "Fake"; }
    std::string getFriendlyName() override { return "Fake " + mSerial; }
    std::string getSerialNumber() override {
        // The counter moves only while a hook is set, and the first call passes 1. The hook runs
        // before the serial is returned, so a test can change state, such as mAlive, in the middle
        // of a caller's work.
        if (mOnSerial) mOnSerial(++mSerialCalls);
        return mSerial;
    }
    std::string getClassName() override { return mClassName; }
    std::string getDeviceFamily() override { return "fake"; }
    // Writes through all three pointers unchecked, so none may be null.
    bool getSoftwareVersion(int* major, int* minor, int* patch) override {
        *major = 1, *minor = 6, *patch = 3;
        return true;
    }

    // Atomic, so a test can flip them while another thread is asking.
    std::atomic<bool> mValid{true};
    std::atomic<bool> mAlive{true};
    // Called with the number of the call on each serial request, before the answer; set
    // before the device is handed out.
    std::function<void(int call)> mOnSerial;

private:
    std::atomic<int> mSerialCalls{0};
    std::string mSerial;
    std::string mClassName;
};

// An NSP watch without a host that records what the service base asks of it and answers
// `mResult`.
class FakeWatch : public TarnDevice {
public:
    // identity() has to be static, because it runs before the base class is constructed.
    explicit FakeWatch(const std::string& serial) : TarnDevice(identity(serial), nullptr) {}

    std::string getClassName() override { return "FakeWatch"; }
    bool isAlive() override { return true; }

    DeviceResult loadRoutes(ltjson::Json& routes) override {
        // The output is filled whatever mResult says, so a caller that gets a failure still finds
        // "routes" here and must go by the result. The other load and save calls with outputs do
        // the same.
        routes = ltjson::Json(std::string("routes"));
        return answer("loadRoutes");
    }
    DeviceResult saveRoutes(const ltjson::Json&, std::string& checksum) override {
        checksum = "route-sum";
        return answer("saveRoutes");
    }
    DeviceResult loadPOIs(ltjson::Json& points) override {
        points = ltjson::Json(std::string("points"));
        return answer("loadPOIs");
    }
    DeviceResult savePOIs(const ltjson::Json&) override { return answer("savePOIs"); }
    DeviceResult loadCustomModes(ltjson::Json& modes) override {
        modes = ltjson::Json(std::string("modes"));
        return answer("loadCustomModes");
    }
    DeviceResult saveCustomModes(const ltjson::Json&, std::string& first,
                                 std::string& second) override {
        // Two different texts, so a caller that swaps the checksums is noticed.
        first = "modes-sum";
        second = "apps-sum";
        return answer("saveCustomModes");
    }
    int getMaxPoiCount() const override { return 42; }
    DeviceResult setDateAndTime(const boost::posix_time::ptime& local,
                                const boost::posix_time::ptime& utc) override {
        // Both times are kept as given, with no conversion, so a test can compare each with what
        // it expects.
        mLocal = local;
        mUtc = utc;
        return answer("setDateAndTime");
    }

    // One result serves every recorded call until the test changes it.
    DeviceResult mResult = DEVICE_RESULT_OK;
    std::vector<std::string> mCalls;
    boost::posix_time::ptime mLocal;
    boost::posix_time::ptime mUtc;

private:
    // Records the call before answering, so calls that return a failure are listed too, in the
    // order they were made.
    DeviceResult answer(const char* call) {
        mCalls.push_back(call);
        return mResult;
    }
    static NspExtendedDeviceInfo identity(const std::string& serial) {
        NspExtendedDeviceInfo info;
        std::memcpy(info.name, "Strata", 6);
        // Copies at most the size of the field, so a longer serial is cut, and adds no terminator.
        std::memcpy(info.serial, serial.data(), std::min(serial.size(), sizeof info.serial));
        info.swVersion = NspVersion(1, 6, 3);
        info.hwVersion = NspVersion(71, 0, 0);
        return info;
    }
};

// The client: records each report as one line, "connected <serial> ...", and lets a test wait
// for a number of them.
class RecordingApp : public Vellum::MobileApp::MobileApp {
public:
    std::string getAppName() override { return "test"; }
    std::string getAppVersion() override { return "0"; }
    void deviceConnectingSoon(const std::string& name, const std::string& serial,
                              const std::string& visible) override {
        add("soon " + name + " " + serial + " " + visible);
    }
    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& software, const std::vector<std::string>& extra,
                         const std::string& visible) override {
        // This overload begins with "short", so that its lines are not counted as "connected"
        // ones. Of the extra strings only their number is recorded.
        add("short " + name + " " + serial + " " + software + " " + std::to_string(extra.size()) +
            " " + visible);
    }
    bool deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& model, const std::string& hardware,
                         const std::string& software, const std::string& visible) override {
        add("connected " + name + " " + serial + " " + model + " " + hardware + " " + software +
            " " + visible);
        return mHandled;
    }
    void deviceDisconnected(const std::string& serial, const std::string& visible) override {
        add("disconnected " + serial + " " + visible);
    }
    // Accepts each request without recording it and leaves the reply string untouched.
    bool receivedRequest(bool, const std::string&, std::string&, const std::string&) override {
        return true;
    }
    void firmwareUpdateProgress(int percent, const std::string& serial) override {
        add("progress " + std::to_string(percent) + " " + serial);
    }
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& text) override {
        add("finished " + std::to_string(result) + " " + serial + " " + text);
    }

    // Returns a copy, which stays valid while further reports come in.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // Reports whose line begins with `prefix`.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::count_if(mEvents.begin(), mEvents.end(), [&](const std::string& e) {
            // The match is anchored at the start of the line, so "connected" does not count
            // "disconnected S1 S1". It can end inside a field, though: "progress 1" also counts
            // "progress 10 S1", and a closing space prevents that.
            return e.compare(0, prefix.size(), prefix) == 0;
        });
    }
    // The number is a total since the object was made, as lines are never removed: to wait for a
    // second connection, pass 2. The lock is taken afresh inside count() for each check, which
    // lets add() in between.
    bool waitFor(const std::string& prefix, size_t n = 1) {
        return testsupport::waitFor([&] { return count(prefix) >= n; });
    }

    // What the long form of deviceConnected returns to the service.
    bool mHandled = true;

private:
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::move(event));
    }

    std::mutex mMutex;
    std::vector<std::string> mEvents;
};

}  // namespace servicetest
