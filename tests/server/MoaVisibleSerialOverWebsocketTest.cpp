// A third-generation watch whose real serial is unknown is shown under the serial it answers
// with, the same in the connected-devices list, its device information and the disconnect
// event, so that a client can find a watch left in its boot loader.
#include "LegacyWatchStores.h"

namespace KDX::test {
namespace {

struct UnknownRealSerial {
    const char* label;
    WatchModel model;
    bool serialRefused;  // the watch refuses the real-serial read (11/30)
};

void PrintTo(const UnknownRealSerial& c, std::ostream* out) { *out << c.label; }

const UnknownRealSerial kCases[] = {
    {"BootLoader",
     {"MoaLoader", "Moa", {"Kelvor Strata3 BSL"}, "BSL", {2, 4, 12}, true, false, false, false,
      false, ""},
     false},
    {"SerialRefused",
     {"Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true, true, true, true,
      "Moa"},
     true},
};

class MoaVisibleSerial : public LegacyWatchData,
                         public ::testing::WithParamInterface<UnknownRealSerial> {};

TEST_P(MoaVisibleSerial, IsTheInternalSerialWhileTheRealOneIsUnknown) {
    if (GetParam().serialRefused) watch.setErrorFlags(11, 30, 0x02);
    ASSERT_NO_FATAL_FAILURE(connectWatch(GetParam().model));

    const ltjson::Json listed = body("GET", "kelvor://KDX/ConnectedDevices")[serial];
    EXPECT_EQ(serial, listed["DeviceInfo"]["SerialVisible"].string_value()) << listed.dump();
    const ltjson::Json info = body("GET", "kelvor://" + serial + "/Dev/Info")["deviceInfo"];
    EXPECT_EQ(serial, info["serialVisible"].string_value()) << info.dump();
    EXPECT_EQ(serial, info["serialInternal"].string_value()) << info.dump();

    testsupport::WsTestClient listener(port);
    ASSERT_TRUE(listener.waitOpen());
    const ltjson::Json subscribed =
        listener.request(1, "POST", "kelvor://KDX/EventListener",
                         ltjson::Json::object{{"Uri", "kelvor://KDX/ConnectingDevices"}});
    ASSERT_EQ(200, subscribed["Status"].int_value()) << subscribed.dump();
    const std::string location = subscribed["Location"].string_value();
    endpoint->stop();
    ltjson::Json gone;
    ASSERT_TRUE(listener.waitMessage([&](const ltjson::Json& message) {
        const std::string text = message.dump();
        if (message["Uri"].string_value() != location ||
            text.find("Disconnected") == std::string::npos)
            return false;
        gone = message;
        return true;
    }));
    EXPECT_EQ(serial, gone["Body"]["Body"]["Address"].string_value()) << gone.dump();
}

INSTANTIATE_TEST_SUITE_P(Watches, MoaVisibleSerial, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UnknownRealSerial>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
}  // namespace KDX::test
