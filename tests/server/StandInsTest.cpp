// The stand-ins of the server assembly that the firmware node reaches: the client's listener
// list and the web-service URL resolution.
#include "server/StandIns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace KDX {
namespace {

class Listener : public FirmwareListener {
public:
    Listener(std::string name, std::vector<std::string>& heard)
        : mName(std::move(name)), mHeard(heard) {}
    void doUpdateProgress(int progress, const std::string& serial) override {
        mHeard.push_back(mName + " " + std::to_string(progress) + " " + serial);
    }
    void doUpdateFinished(int result, const std::string& serial,
                          const std::string& details) override {
        mHeard.push_back(mName + " end " + std::to_string(result) + " " + serial + " " + details);
    }

private:
    std::string mName;
    std::vector<std::string>& mHeard;
};

TEST(StandInsTest, TheClientPassesReportsToTheListenersStillThereInOrder) {
    std::vector<std::string> heard;
    DeviceServiceClient client;
    auto first = std::make_shared<Listener>("first", heard);
    auto gone = std::make_shared<Listener>("gone", heard);
    auto last = std::make_shared<Listener>("last", heard);
    client.appendFirmwareListener(first);
    client.appendFirmwareListener(gone);
    client.appendFirmwareListener(last);
    gone.reset();
    client.firmwareUpdateProgress(40, "S1");
    client.firmwareUpdateFinished(9, "S1", "why");
    EXPECT_EQ((std::vector<std::string>{"first 40 S1", "last 40 S1", "first end 9 S1 why",
                                        "last end 9 S1 why"}),
              heard);
}

TEST(StandInsTest, TheWebServiceUrlComesFromTheServerUri) {
    struct Case {
        const char* appKey;
        const char* serverUri;
        const char* url;
        const char* error;
    };
    const Case cases[] = {
        {"key", "https://ws.example//", "https://ws.example", ""},
        {"key", "", "", "Missing or invalid server uri"},
        {"key", "not a url", "", "Missing or invalid server uri"},
        {"", "https://ws.example", "https://ws.example", "Missing AppKey"},
        {"", "", "", "Missing or invalid AppKey and server uri"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.appKey) + " " + c.serverUri);
        const auto resolved = resolveWebServiceUrl(c.appKey, "", c.serverUri);
        EXPECT_EQ(c.url, resolved.first);
        EXPECT_EQ(c.error, resolved.second.errorText());
        EXPECT_EQ(std::string(c.error).empty(), resolved.second.empty());
        if (!std::string(c.error).empty()) {
            EXPECT_EQ(BAD_REQUEST, resolved.second.status());
        }
    }
}

}  // namespace
}  // namespace KDX
