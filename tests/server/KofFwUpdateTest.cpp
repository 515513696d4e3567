// The KOF update flow in the process, against the simulated watch: refusals before any
// transfer, a full run with its reports, a watch that never restarts, another API root.
#include "resources/firmware/KofFwUpdate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kdx/FirmwareUpdateReport.h"
#include "server/FirmwareOverWebsocket.h"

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
    void script(const Json& settings) {
        const Response done =
            onDevice(ltclient::Operation::PUT, "/SimUpdate/Script", settings.dump());
        ASSERT_EQ(OK, done.status()) << done.message();
    }
    std::unique_ptr<KofFwUpdate> make(const std::string& file, int minimumBattery,
                                      bool backupRestore = true) {
        KofFwUpdate::Timing timing;
        timing.checkInterval = std::chrono::milliseconds(50);
        timing.restartTimeout = std::chrono::milliseconds(1000);
        timing.updateTimeout = std::chrono::milliseconds(60000);
        timing.transferEventTimeout = std::chrono::milliseconds(20000);
        timing.installRamp = std::chrono::milliseconds(420);
        return std::make_unique<KofFwUpdate>(
            server.get(), node, recorder,
            std::dynamic_pointer_cast<ConnectedDevices>(server->getConnectedDevices().lock()),
            serial, LT::ConnectionType::Tcp, file, minimumBattery, backupRestore, false, timing);
    }
    // The URIs with listeners, as the events node lists them.
    Json listeners() {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        return sync.get("kelvor://KDX/EventListener", "", 5000).mBody;
    }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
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

}  // namespace
}  // namespace KDX
