// The KOF update flow in the process, against the simulated watch: refusals before any
// transfer, a full run with its reports, a watch that never restarts, another API root.
#include "resources/firmware/KofFwUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kdx/FirmwareUpdateReport.h"
#include "server/FirmwareOverWebsocket.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

using ltjson::Json;

// What the flow reports, in order.
class Recorder : public FirmwareUpdateReport {
public:
    void firmwareUpdateProgress(int percent, const std::string& serial) override {
        std::lock_guard<std::mutex> guard(mMutex);
        mProgress.push_back(percent);
        mSerials.push_back(serial);
    }
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& details) override {
        std::lock_guard<std::mutex> guard(mMutex);
        mFinished.push_back({result, details});
        mSerials.push_back(serial);
    }
    std::vector<int> progress() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mProgress;
    }
    std::vector<std::pair<int, std::string>> finished() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mFinished;
    }
    std::vector<std::string> serials() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mSerials;
    }

private:
    mutable std::mutex mMutex;
    std::vector<int> mProgress;
    std::vector<std::pair<int, std::string>> mFinished;
    std::vector<std::string> mSerials;
};

class KofFwUpdateTest : public test::FirmwareOverWebsocket {
protected:
    static constexpr std::chrono::milliseconds kLongMs{60000};

    void SetUp() override {
        FirmwareOverWebsocket::SetUp();
        if (HasFatalFailure()) return;
        // The flow must see the watch out of its application once, and again on the next look
        // for the install ramp: the simulated restart lasts many of its looks, so that a busy
        // machine's slow request does not miss it.
        ASSERT_NO_FATAL_FAILURE(script(Json::object{{"restartMs", 2000}}));
    }

    void script(const Json& settings) {
        const Response done =
            onDevice(ltclient::Operation::PUT, "/SimUpdate/Script", settings.dump());
        ASSERT_EQ(OK, done.status()) << done.message();
    }
    std::unique_ptr<KofFwUpdate> make(const std::string& file, int minimumBattery,
                                      bool backupRestore = true,
                                      std::chrono::milliseconds updateTimeout = kLongMs,
                                      LT::ConnectionType type = LT::ConnectionType::Tcp) {
        KofFwUpdate::Timing timing;
        timing.checkInterval = checkInterval;
        timing.restartTimeout = restartTimeout;
        timing.updateTimeout = updateTimeout;
        timing.transferEventTimeout = std::chrono::milliseconds(20000);
        timing.installRamp = std::chrono::milliseconds(420);
        return std::make_unique<KofFwUpdate>(
            server.get(), node, recorder,
            std::dynamic_pointer_cast<ConnectedDevices>(server->getConnectedDevices().lock()),
            serial, type, file, minimumBattery, backupRestore, false, timing);
    }
    // The URIs with listeners, as the events node lists them.
    Json listeners() {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        return sync.get("kelvor://KDX/EventListener", "", 5000).mBody;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::chrono::milliseconds checkInterval{50};
    // Only an upper bound where the watch restarts: it is seen gone long before.
    std::chrono::milliseconds restartTimeout{20000};
};

TEST_F(KofFwUpdateTest, ALowBatteryRefusesBeforeAnyTransfer) {
    ASSERT_NO_FATAL_FAILURE(script(Json::object{{"battery", 15}}));
    const std::string file = writeImage("pkg-00001234.img", image(3 * 4096));
    try {
        make(file, 20);
        ADD_FAILURE() << "made";
    } catch (const KofFwUpdate::Error& e) {
        EXPECT_EQ(FORBIDDEN, e.getStatusCode());
        EXPECT_EQ(std::string("403"), e.what());
    }
    EXPECT_TRUE(recorder->progress().empty());
    EXPECT_TRUE(recorder->finished().empty());
    // The subscription went with the object never made.
    const std::string listed = listeners().dump();
    EXPECT_EQ(std::string::npos, listed.find("Transfer")) << listed;
}

TEST_F(KofFwUpdateTest, AFullRunReportsTheTransferTheRampAndTheEnd) {
    ASSERT_NO_FATAL_FAILURE(
        script(Json::object{{"battery", 15}, {"batteryStatus", 504}, {"installState", 5}}));
    struct Case {
        LT::ConnectionType type;
        const char* file;
        std::uint32_t packageId;
        int transferShare;
    };
    // Over BLE the transfer is most of the time.
    for (const Case c : {Case{LT::ConnectionType::Tcp, "pkg-00001234", 0x1234, 20},
                         Case{LT::ConnectionType::Ble, "pkg-00005678", 0x5678, 85}}) {
        SCOPED_TRACE(c.file);
        auto recorded = std::make_shared<Recorder>();
        recorder = recorded;
        // A battery the watch cannot tell about does not hold the update.
        auto update = make(writeImage(std::string(c.file) + ".img", image(3 * 4096)), 20, false,
                           kLongMs, c.type);
        EXPECT_EQ(c.file, update->getDescriptor());
        EXPECT_EQ(c.packageId, update->getPackageId());
        EXPECT_NE(std::string::npos, listeners().dump().find("Transfer/" + serial + "/Status"));
        // The end of another image's transfer is none of this update's business.
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        sync.put(
            "kdx://KDX/Firmware/Transfer/" + serial + "/Status",
            Json(Json::object{{"Serial", serial}, {"Descriptor", "other"}, {"Result", 4}}).dump(),
            5000);
        update->finish(*device);

        const auto finished = recorded->finished();
        ASSERT_EQ(1u, finished.size());
        EXPECT_EQ(FirmwareUpdateReport::kUpdateOk, finished[0].first) << finished[0].second;
        EXPECT_EQ("", finished[0].second);
        const auto progress = recorded->progress();
        int last = 0;
        bool ramp = false;
        for (const int value : progress) {
            EXPECT_GE(value, last);
            EXPECT_LE(value, 100);
            ramp = ramp || value > c.transferShare;
            last = value;
        }
        // The whole image is the transfer's share, the rest climbs while the watch installs.
        const auto whole = std::find_if(progress.begin(), progress.end(),
                                        [&](int v) { return v >= c.transferShare; });
        ASSERT_NE(progress.end(), whole);
        EXPECT_EQ(c.transferShare, *whole);
        EXPECT_TRUE(ramp);
        for (const auto& reported : recorded->serials()) EXPECT_EQ(serial, reported);
        // Chosen with the package id, forced, defaults restored as asked.
        std::string error;
        const Response chosen = onDevice(ltclient::Operation::GET, "/SimUpdate/LastSelect", "");
        EXPECT_EQ(std::to_string(c.packageId) + " 1 1 0",
                  Json::parse(chosen.message(), error)["Content"].string_value());
        EXPECT_EQ(DeviceWorker::kIdle, device->getWorkerState());
        EXPECT_EQ(DeviceWorker::kReady, device->getConnectionState());
    }
}

TEST_F(KofFwUpdateTest, AnUpdateTheWatchNeverCompletesEndsWithItsReason) {
    struct Case {
        const char* what;
        Json script;
        std::string details;
        std::chrono::milliseconds updateTimeout;
        std::chrono::milliseconds restartTimeout;
    };
    const std::chrono::milliseconds kShortMs{1000};
    // The watch that stayed in its application comes last: let go, it would restart from its
    // selection while the next case looks.
    const Case cases[] = {
        {"cannot take the package", Json::object{{"selectStatus", 504}},
         "Failed to apply update: GATEWAY_TIMEOUT", kLongMs, kShortMs},
        // A package in any state but installed keeps the update waiting to its end, which
        // comes after the restart.
        {"installs nothing", Json::object{{"installState", 3}}, "Update timeout",
         std::chrono::milliseconds(6000), kLongMs},
        {"stays in application mode", Json::object{{"stayInApplication", true}}, "Restart timeout",
         kLongMs, kShortMs},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(script(c.script));
        auto recorded = std::make_shared<Recorder>();
        recorder = recorded;
        restartTimeout = c.restartTimeout;
        auto update = make(writeImage("pkg-e" + std::to_string(++n) + ".img", image(4096)), 0, true,
                           c.updateTimeout);
        update->finish(*device);
        const auto finished = recorded->finished();
        ASSERT_EQ(1u, finished.size());
        EXPECT_EQ(FirmwareUpdateReport::kUpdateFailedWithError, finished[0].first);
        EXPECT_EQ(c.details, finished[0].second);
        EXPECT_EQ(DeviceWorker::kIdle, device->getWorkerState());
        // Still in application mode, so still there.
        EXPECT_TRUE(device->connected());
        ASSERT_NO_FATAL_FAILURE(script(Json::object{
            {"stayInApplication", false}, {"selectStatus", 200}, {"installState", 1}}));
    }
}

// A client whose progress call fails.
class FailingRecorder : public Recorder {
public:
    void firmwareUpdateProgress(int, const std::string&) override {
        throw std::runtime_error("client gone");
    }
};

TEST_F(KofFwUpdateTest, AnyOtherFailureStillEndsTheUpdateWithAReport) {
    auto failing = std::make_shared<FailingRecorder>();
    recorder = failing;
    auto update = make(writeImage("pkg-a9.img", image(4096)), 0);
    update->finish(*device);
    const auto finished = failing->finished();
    ASSERT_EQ(1u, finished.size());
    EXPECT_EQ(FirmwareUpdateReport::kUpdateFailedWithError, finished[0].first);
    EXPECT_EQ("client gone", finished[0].second);
    EXPECT_EQ(DeviceWorker::kIdle, device->getWorkerState());
    EXPECT_EQ(DeviceWorker::kReady, device->getConnectionState());
}

// The jobs of a device: only their stop matters here.
class Jobs : public DeviceWorker {
public:
    bool connected() override { return true; }
    void resetDeviceConnection(const std::string&) override {}
};

TEST_F(KofFwUpdateTest, TheServicesStopEndsTheUpdatesWaitsAtOnce) {
    using Clock = std::chrono::steady_clock;
    using Reports = std::vector<std::pair<int, std::string>>;
    const Reports stopped{{FirmwareUpdateReport::kUpdateFailedWithError, "The service stops"}};
    // Already stopping when the transfer's events would be waited for.
    {
        Jobs jobs;
        jobs.stopJobs();
        auto update = make(writeImage("pkg-5a1.img", image(4096)), 0);
        const auto begin = Clock::now();
        update->finish(jobs);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
        EXPECT_EQ(stopped, recorder->finished());
    }
    // Stopping while the watch is given its time to restart.
    auto recorded = std::make_shared<Recorder>();
    recorder = recorded;
    ASSERT_NO_FATAL_FAILURE(script(Json::object{{"stayInApplication", true}}));
    checkInterval = std::chrono::minutes(10);
    // The first transfer, left alone, may still be running.
    const std::string file = writeImage("pkg-5a2.img", image(4096));
    std::unique_ptr<KofFwUpdate> update;
    ASSERT_TRUE(testsupport::waitFor([&] {
        try {
            update = make(file, 0);
            return true;
        } catch (const KofFwUpdate::Error&) {
            return false;
        }
    }));
    Jobs jobs;
    auto finishing = std::async(std::launch::async, [&] { update->finish(jobs); });
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::string error;
        const Response chosen = onDevice(ltclient::Operation::GET, "/SimUpdate/LastSelect", "");
        return !Json::parse(chosen.message(), error)["Content"].string_value().empty();
    }));
    const auto begin = Clock::now();
    jobs.stopJobs();
    ASSERT_EQ(std::future_status::ready, finishing.wait_for(std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(stopped, recorded->finished());
    EXPECT_EQ(DeviceWorker::kIdle, jobs.getWorkerState());
}

class KofFwUpdateUnderAnotherRoot : public KofFwUpdateTest {
protected:
    void SetUp() override {
        apiRoot = "ABC";
        KofFwUpdateTest::SetUp();
    }
};

TEST_F(KofFwUpdateUnderAnotherRoot, TheTransferEventsReachTheFlow) {
    auto update = make(writeImage("pkg-f1.img", image(2 * 4096)), 0);
    update->finish(*device);
    const auto finished = recorder->finished();
    ASSERT_EQ(1u, finished.size());
    EXPECT_EQ(FirmwareUpdateReport::kUpdateOk, finished[0].first) << finished[0].second;
}

}  // namespace
}  // namespace KDX
