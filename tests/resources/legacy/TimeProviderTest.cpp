/*
 * Exercises LT::TimeProvider with a fixed clock, mostly inside a real ServerImpl started on a
 * temporary folder. The fixture keeps a raw pointer to the server's middleware node, hands it a
 * provider that counts its registrations, and sends GET requests through that node. The answers
 * show what is served, while the counter shows whether init and uninit really changed anything.
 * The last test needs no server and asks the provider directly.
 */
#include "resources/legacy/TimeProvider.h"

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/TaskManager.h"
#include "lattice/client/OpData.h"
#include "lattice/glue/Lattice.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltclient::Operation;

// 2001-09-09 01:46:40 UTC.
const std::chrono::system_clock::time_point kBillennium{std::chrono::seconds(1000000000)};

// Counts the registrations that reach the middleware. The firmware resource of the same
// context stands in for another resource of this provider.
class CountingTimeProvider : public LT::TimeProvider {
public:
    static constexpr std::uint16_t kOtherResource = 0x0400;

    CountingTimeProvider(Clock clock, std::atomic<int>& registrations, bool withOther)
        : TimeProvider(std::move(clock)), mRegistrations(registrations), mWithOther(withOther) {}

    // Counts before delegating, so an init that finds the provider registered already must leave
    // the counter alone. The extra resource is registered after the base class's own and taken
    // away before them.
    void registerResources() override {
        ++mRegistrations;
        TimeProvider::registerResources();
        if (mWithOther) registerProviderResources(1, &kOtherResource);
    }
    void unregisterResources() override {
        if (mWithOther) unregisterProviderResources(1, &kOtherResource);
        TimeProvider::unregisterResources();
    }

private:
    // Refers to the fixture's counter, which therefore has to outlive the provider.
    std::atomic<int>& mRegistrations;
    bool mWithOther;
};

class TimeProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each percent sign becomes a random hexadecimal digit, which gives every test its own
        // folder.
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-time-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
        // The temporary stream closes at the end of this statement, so the settings file is
        // complete before the settings are reset and the server is built.
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>2</threadPoolSize>"
               "<latticeSerial>TIME0001</latticeSerial></settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
        // The factory notes the node's address on its way to the server. mNode owns nothing and is
        // usable only while mServer lives.
        mServer = std::make_unique<ServerImpl>(
            path("data"), path("config"), path("tmp"), "KDX",
            [this](const Server* owner, std::weak_ptr<TaskManager> tasks) {
                auto made = std::make_shared<LT::Lattice>(owner, std::move(tasks));
                mNode = made.get();
                return made;
            });
        mServer->init();
        // A fatal failure here makes GoogleTest skip the test body, so no test calls get() through
        // a null or uninitialized node; TearDown still runs.
        ASSERT_NE(mNode, nullptr);
        ASSERT_TRUE(mNode->isInitialized());
    }
    void TearDown() override {
        // The server goes before the counter does: mRegistrations is declared after mServer, so
        // plain member destruction would end the counter first while the provider still refers to
        // it.
        mServer.reset();
        // With an error code passed in, a failed removal does not throw out of the teardown.
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // The provider handed to the middleware node as the server assembly hands it.
    CountingTimeProvider* addProvider(bool withOther = false) {
        // The clock stands 999 ms past the full second, so rounding to the nearest would give
        // 1000000001 where cutting off gives 1000000000.
        auto provider = std::make_unique<CountingTimeProvider>(
            [] { return kBillennium + std::chrono::milliseconds(999); }, mRegistrations, withOther);
        // Taken before the move empties the unique_ptr; both callbacks and the calling test use
        // this address.
        CountingTimeProvider* raw = provider.get();
        EXPECT_TRUE(mServer->addProvider(
            std::move(provider), [raw] { raw->init(); }, [raw] { raw->uninit(); }));
        return raw;
    }

    Response get(const std::string& path) {
        return mNode->sync(Operation::GET, "", path, "", 3000, true);
    }

    static ltjson::Json content(const Response& response) {
        std::string error;
        return ltjson::Json::parse(response.message(), error)["Content"];
    }

    std::string path(const char* sub) const { return (mDir / sub).string(); }

    fs::path mDir;
    std::unique_ptr<ServerImpl> mServer;
    LT::Lattice* mNode = nullptr;
    std::atomic<int> mRegistrations{0};
};

TEST_F(TimeProviderTest, AGetOfTheTimeAnswersTheClocksWholeSeconds) {
    addProvider();
    const Response answer = get("/Dev/Time");
    ASSERT_EQ(OK, answer.status()) << answer.errorText();
    EXPECT_EQ(1000000000, content(answer).int_value());
}

// The second resource is registered by the same provider, so its request reaches a handler but
// gets 406, while the time itself is still served.
TEST_F(TimeProviderTest, AnotherResourceOfTheProviderAnswers406) {
    addProvider(true);
    EXPECT_EQ(OK, get("/Dev/Time").status());
    EXPECT_EQ(406, get("/FirmwareBinary").status());
}

TEST_F(TimeProviderTest, InitAndUninitActOnlyWhenTheStateDiffers) {
    CountingTimeProvider* provider = addProvider();
    EXPECT_TRUE(provider->isRegistered());
    // addProvider has already led to one init, so this call must find the provider registered and
    // leave the count at 1.
    provider->init();
    EXPECT_EQ(1, mRegistrations.load());
    EXPECT_EQ(OK, get("/Dev/Time").status());

    provider->uninit();
    EXPECT_FALSE(provider->isRegistered());
    EXPECT_NE(OK, get("/Dev/Time").status());
    provider->uninit();
    EXPECT_FALSE(provider->isRegistered());

    // After a real uninit the resources are registered anew: the count goes to 2 and requests are
    // answered again.
    provider->init();
    EXPECT_EQ(2, mRegistrations.load());
    EXPECT_EQ(OK, get("/Dev/Time").status());
}

TEST(TimeProviderClockTest, TheTimeNeedsNo32BitRoom) {
    struct Case {
        std::int64_t seconds;
    };
    // The last second of signed 32 bits, the first after it, and one far beyond.
    for (const Case c : {Case{2147483647}, Case{2147483648LL}, Case{4102444800LL}}) {
        // Built without a server or init, since getTime needs just the clock. A result narrowed to
        // signed 32 bits would turn 2147483648 into -2147483648 and fail the second case.
        const LT::TimeProvider provider(
            [c] { return std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds)); });
        EXPECT_EQ(c.seconds, provider.getTime());
    }
}

}  // namespace
}  // namespace KDX
