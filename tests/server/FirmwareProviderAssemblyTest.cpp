// The assembled server's firmware provider: a watch pulls an image from the server's own
// middleware resource.

#include "FirmwareOverWebsocket.h"

#include "resources/firmware/FirmwareProvider.h"

#include <iterator>
#include <sstream>

namespace KDX::test {
namespace {

using AssembledFirmwareProvider = FirmwareOverWebsocket;

TEST_F(AssembledFirmwareProvider, WatchPullsAnImageFromTheServer) {
    const auto provider = server->getFirmwareProvider();
    ASSERT_NE(provider, nullptr);
    const auto bytes = image(3000);
    auto stream = std::make_shared<std::istringstream>(std::string(bytes.begin(), bytes.end()));
    // OK here means only that the transfer was accepted; the outcome has to be polled from the
    // provider by the watch's serial.
    ASSERT_EQ(
        provider->startTransfer(serial, "/Dev/System/UpdateLpFilesystem", stream, bytes.size(), {}),
        OK);
    // Holds the last state polled, so a transfer still running at the timeout also fails the
    // kFinished check below.
    int state = LT::FirmwareProvider::kRunning;
    EXPECT_TRUE(testsupport::waitFor([&] {
        state = provider->state(serial);
        return state != LT::FirmwareProvider::kRunning;
    }));
    EXPECT_EQ(state, LT::FirmwareProvider::kFinished);
    // Reads the file afresh on each call; while it does not exist the result is empty, 0 bytes
    // against 3000, and the wait goes on.
    const auto kept = [&] {
        std::ifstream in((dir / "sim" / "fsroot" / "UpdateLpFilesystem.img").string(),
                         std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    };
    // The provider can finish before the simulator has written its file, so the size is awaited
    // before the bytes are compared.
    EXPECT_TRUE(testsupport::waitFor([&] { return kept().size() == bytes.size(); }));
    EXPECT_EQ(kept(), bytes);
}

}  // namespace
}  // namespace KDX::test
