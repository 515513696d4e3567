// The steps of a package update in the process, against the simulated watch: images flashed
// from a package and a device lost after a step.
#include "resources/firmware/FirmwareSequencer.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/common/Settings.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "resources/firmware/FirmwarePackage.h"
#include "resources/firmware/FirmwareProvider.h"
#include "resources/firmware/FirmwareUpdateProgress.h"
#include "resources/firmware/FlasherImpl.h"
#include "server/FirmwareOverWebsocket.h"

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
        FirmwareOverWebsocket::SetUp();
        if (HasFatalFailure()) return;
        // A dropped link is noticed, and the watch reached again, within a fraction of a second.
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            200, lattice::LatticeCommunication::kLivenessMs, 200);
        // The assembly's provider serves the host image resource; a second one would not be
        // asked.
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

    std::string kept(const std::string& image) const {
        std::ifstream in((dir / "sim" / "fsroot" / (image + ".img")).string(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::shared_ptr<TickCounter> ticks = std::make_shared<TickCounter>();
    std::shared_ptr<LT::FirmwareProvider> provider;
    std::shared_ptr<Flasher> flasher;
};

TEST_F(FirmwareStepsTest, FlashLeavesThePackagedImageOnTheWatch) {
    std::string image(3000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + i / 7);
    testsupport::FirmwarePackage package({{"LowPowerApplication", image}});

    const Response r = Flash(flasher, package.image("LowPowerApplication"), "UpdateLpApp",
                             device.get())();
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

}  // namespace
}  // namespace KDX
