// The steps of a package update in the process, against the simulated watch: mode switches
// with the watch's restart, images flashed from a package, the peripheral updater and a device
// lost after a step.
#include "resources/firmware/FirmwareSequencer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/Settings.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/firmware/FirmwarePackage.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"
#include "resources/firmware/FlasherImpl.h"
#include "server/FirmwareOverWebsocket.h"
#include "support/LogCapture.h"

namespace KDX {
namespace {

using namespace LT::FirmwareSequencer;
using LT::Flasher;

// Counts the peripheral updater's progress ticks.
class TickCounter : public FirmwareUpdateProgress {
public:
    TickCounter() : FirmwareUpdateProgress("", {}, 1) {}
    void updatePeripheralProgress() override { ++ticks; }
    std::atomic<int> ticks{0};
};

class FirmwareStepsTest : public test::FirmwareOverWebsocket {
protected:
    void SetUp() override {
        // The server's image provider takes a transfer silent for 7 s times this as frozen.
        timeScale = "0.2";
        FirmwareOverWebsocket::SetUp();
        if (HasFatalFailure()) return;
        // A dropped link is noticed, and the watch reached again, within a fraction of a second.
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            200, lattice::LatticeCommunication::kLivenessMs, 200);
        provider = server->getFirmwareProvider();
        ASSERT_NE(provider, nullptr);
        LT::FlasherImpl::Timing timing;
        timing.transferPoll = std::chrono::milliseconds(5);
        timing.peripheralSettle = std::chrono::milliseconds(1);
        timing.spontaneousReset = std::chrono::seconds(0);
        timing.afterReset = std::chrono::milliseconds(1);
        timing.reconnect = std::chrono::seconds(5);
        timing.peripheralPoll = std::chrono::milliseconds(1);
        timing.launcherStart = std::chrono::milliseconds(1);
        timing.retryPause = std::chrono::milliseconds(1);
        flasher = std::make_shared<LT::FlasherImpl>(serial, ticks, provider, timing);
    }

    void TearDown() override {
        flasher.reset();
        provider.reset();
        Vellum::Settings::getSettings().erase("firmwareUpdateConnectionResetAttempts");
        FirmwareOverWebsocket::TearDown();
    }

    void put(const std::string& path, const std::string& body) {
        const Response done = onDevice(ltclient::Operation::PUT, path, body);
        ASSERT_EQ(OK, done.status()) << path << " " << done.message();
    }

    // The simulator's counters (GET /SimFlash/Counts), by name.
    std::map<std::string, long> counts() {
        const Response answer = onDevice(ltclient::Operation::GET, "/SimFlash/Counts", "");
        std::map<std::string, long> result;
        ltjson::Json body;
        std::string error;
        body = ltjson::Json::parse(answer.message(), error);
        std::istringstream words(body["Content"].string_value());
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            if (equals != std::string::npos) {
                result[word.substr(0, equals)] = std::stol(word.substr(equals + 1));
            }
        }
        return result;
    }

    std::string kept(const std::string& image) const {
        std::ifstream in((dir / "sim" / "fsroot" / (image + ".img")).string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::shared_ptr<TickCounter> ticks = std::make_shared<TickCounter>();
    std::shared_ptr<LT::FirmwareProvider> provider;
    std::shared_ptr<Flasher> flasher;
};

TEST_F(FirmwareStepsTest, ASwitchAsksForTheModeAndValidatesWhereTheWatchCameBack) {
    // The watch restarts into the mode asked for.
    ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Mode", R"({"modeStatus":202,"downMs":300})"));
    Response r = Switch(flasher, device.get(), Flasher::UpdateApplication, 30, 1)();
    EXPECT_EQ(r, Response(OK, {}, {}, {})) << r.errorText();
    auto seen = counts();
    EXPECT_EQ(seen["modeSwitch"], 1);
    EXPECT_EQ(seen["lastMode"], 14);  // {"NewState":14}
    EXPECT_EQ(device, connector->findDevice(serial));
    EXPECT_TRUE(device->connected());

    // It comes back in its application every time: two passes with one serial-port reset
    // between them.
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Mode", R"({"modeStatus":202,"landIn":5})"));
    r = Switch(flasher, device.get(), Flasher::UpdateApplication, 30, 1)();
    EXPECT_EQ(r.status(), GATEWAY_TIMEOUT);
    EXPECT_EQ(r.errorText(), "Mode switch failure to UpdateApplication, is Application");
    seen = counts();
    EXPECT_EQ(seen["modeSwitch"], 3);
    EXPECT_EQ(testsupport::LogCapture::count(
                  LOG_LEVEL_INFO, "FirmwareSequencer::Switch: Attempting serial port reset"),
              1u);
    EXPECT_TRUE(device->connected());
}

TEST_F(FirmwareStepsTest, FlashLeavesThePackagedImageOnTheWatch) {
    std::string image(3000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + i / 7);
    testsupport::FirmwarePackage package({{"LowPowerApplication", image}});

    const Response r =
        Flash(flasher, package.image("LowPowerApplication"), "UpdateLpApp", device.get())();
    EXPECT_EQ(r, Response(OK, {}, {}, {})) << r.errorText();
    // The watch keeps the image once it has the last chunk, just after the host sent it.
    std::string onWatch;
    EXPECT_TRUE(testsupport::waitFor([&] { return (onWatch = kept("UpdateLpApp")) == image; }))
        << onWatch.size() << " bytes kept";
}

TEST_F(FirmwareStepsTest, ADeviceLostAfterAStepEndsItAsDisconnected) {
    node->removeRoute(serial, LT::ConnectionType::Tcp, address);
    ASSERT_TRUE(testsupport::waitFor([&] { return !device->connected(); }));
    // A step that succeeds without the watch: an image the package does not carry.
    const Response r = Flash(flasher, Zip{}, "UpdateLpMiro", device.get())();
    EXPECT_EQ(r.status(), INTERNAL_SERVER_ERROR);
    EXPECT_EQ(r.errorText(), "Device disconnected during firmware update: ");
}

TEST_F(FirmwareStepsTest, PeripheralUpdater) {
    // Nothing to update: the start is answered 406 and the state is never read.
    ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Script", R"({"startStatus":406})"));
    Response r = PeripheralUpdate(flasher, device.get(), false, 30, 1)();
    EXPECT_EQ(r, Response(OK, {}, {}, {})) << r.errorText();
    auto seen = counts();
    EXPECT_EQ(seen["start"], 1);
    EXPECT_EQ(seen["state"], 0);
    EXPECT_EQ(ticks->ticks, 0);

    // Running for ever: the flasher gives up after 36 ticks; the step then switches the watch
    // to the updater's mode and starts it forced, which freezes the same way.
    ASSERT_NO_FATAL_FAILURE(
        put("/SimFlash/Script", R"({"startStatus":200,"runningPolls":4294967295})"));
    ASSERT_NO_FATAL_FAILURE(put("/SimFlash/Mode", R"({"modeStatus":202,"downMs":300})"));
    r = flasher->tryUpdatePeripherals(false, device.get());
    EXPECT_EQ(r,
              Response::makeError(INTERNAL_SERVER_ERROR, "Peripheral update is frozen. Giving up"));
    EXPECT_EQ(ticks->ticks, 36);

    r = PeripheralUpdate(flasher, device.get(), false, 30, 1)();
    EXPECT_EQ(r,
              Response::makeError(INTERNAL_SERVER_ERROR, "Peripheral update is frozen. Giving up"));
    seen = counts();
    EXPECT_EQ(seen["start"], 4);
    EXPECT_EQ(seen["lastForce"], 1);
    EXPECT_EQ(seen["modeSwitch"], 1);
    EXPECT_EQ(seen["lastMode"], 13);
    EXPECT_EQ(ticks->ticks, 3 * 36);
}

}  // namespace
}  // namespace KDX
