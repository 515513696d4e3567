/*
 * Runs the time-zone node against a fake device and checks the offset, in minutes, that it
 * answers. The device reads its replies from settings and the node reads its time from now, so a
 * test changes those members between requests. With automatic sync on, the node tries the device's
 * zone name first, then the numeric offset, then the zone id in its table. What it finds is cached
 * for 300 seconds, so a changed setting shows only after now has moved past that.
 */
#include "resources/data/TimeZone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "DataTestServer.h"
#include "FakeDevice.h"
#include "support/LogCapture.h"

namespace KDX {
namespace {

using ltjson::Json;
using test::FakeDevice;

// The first falls in Helsinki's summer time, 180 minutes ahead of UTC, the second in its winter
// time, 120 minutes, so one zone gives two different answers.
constexpr std::int64_t kSeptember2020 = 1600000000;  // 2020-09-13T12:26:40Z
constexpr std::int64_t kJanuary2020 = 1579000000;    // 2020-01-14

const char* const kUri = "kelvor://KDX/TimeZone/TZ0001";

// What the fake device holds. The members are Json so that a test can put in a null or a wrong
// type. The default offset of 330 fits neither of Helsinki's, so an answer tells which source it
// came from.
struct Settings {
    Json autoSync = true;
    Json zoneInfo = Json::object{{"tzName", "Europe/Helsinki"}};
    Json offset = 330;
    Json zoneId = "FI_Helsinki";
    Json clock = kSeptember2020;
    Status clockStatus = OK;
};

class TimeZoneTest : public test::DataServerTest {
protected:
    void SetUp() override {
        auto owned = std::make_unique<FakeDevice>();
        // The node takes ownership below; this raw pointer is for the tests' own look at the
        // device and lives only as long as the node keeps it.
        device = owned.get();
        // The settings are read at each call, so a test can change them after the server has
        // started.
        device->answer([this](const std::string& path, const std::string&) {
            auto is = [&](const char* suffix) { return path == std::string("/net/TZ0001") + suffix; };
            if (is("/Dev/Time")) return FakeDevice::content(settings.clock, settings.clockStatus);
            if (is("/Settings/General/AutomaticTimeZoneSync")) return value(settings.autoSync);
            if (is("/Settings/General/TimeZoneInfo")) return value(settings.zoneInfo);
            if (is("/Settings/User/Time/LocalTime/Offset")) return value(settings.offset);
            if (is("/Settings/User/Time/LocalTime/TimeZone")) return value(settings.zoneId);
            return FakeDevice::Answer{NOT_FOUND, {}};
        });
        // The callback holds the local owned by reference and moves from it, so it must run before
        // SetUp returns.
        start([this, &owned](const Server* server, const std::shared_ptr<Node>& root) {
            // The cache's lifetime is 300 seconds on the clock passed here, which lets a test step
            // over it without waiting.
            node = std::make_shared<TimeZone>(server, std::move(owned), 300,
                                              [this] { return std::chrono::steady_clock::time_point(
                                                           std::chrono::seconds(now.load())); });
            root->createChild(node);
        });
    }

    // A null setting is one the device does not have.
    static FakeDevice::Answer value(const Json& setting) {
        if (setting.type() == Json::NUL) return {NOT_FOUND, {}};
        return FakeDevice::content(setting);
    }

    // With the timestamp in the body the node has no need to read the device clock.
    test::DataAnswer offsetAt(std::int64_t timestamp) {
        return request(GET, kUri, Json(Json::object{{"Timestamp", timestamp}}).dump());
    }

    Settings settings;
    FakeDevice* device = nullptr;
    std::shared_ptr<TimeZone> node;
    // Seconds on the node's clock. It is atomic so that the callback may read it from whichever
    // thread asks.
    std::atomic<std::int64_t> now{1000};
};

TEST_F(TimeZoneTest, EachSourceInTurnGivesTheOffset) {
    struct Case {
        const char* name;
        Json autoSync, zoneInfo, offset, zoneId;
        std::int64_t timestamp;
        int expected;
    };
    // Where two sources could answer, their offsets differ. Sync must be a true boolean: "yes"
    // skips the zone name and gives the device's 45. A numeric offset goes before the table, so
    // 330 wins over FI_Helsinki, but the text "330" is passed over and the table gives 180.
    const Case cases[] = {
        {"zone name, summer", true, Json::object{{"tzName", "Europe/Helsinki"}}, 330, nullptr,
         kSeptember2020, 180},
        {"zone name, winter", true, Json::object{{"tzName", "Europe/Helsinki"}}, 330, nullptr,
         kJanuary2020, 120},
        // A clock far off any calendar still gets an answer.
        {"zone name, far future", true, Json::object{{"tzName", "Europe/Helsinki"}}, 330,
         nullptr, 9000000000000000, 120},
        {"half-hour zone", true, Json::object{{"tzName", "Asia/Kolkata"}}, nullptr, nullptr,
         kSeptember2020, 330},
        {"sync off: device offset", false, nullptr, 330, "FI_Helsinki", kSeptember2020, 330},
        {"sync not a boolean", "yes", Json::object{{"tzName", "Europe/Helsinki"}}, 45, nullptr,
         kSeptember2020, 45},
        {"no tzName", true, Json::object{}, -300, nullptr, kJanuary2020, -300},
        {"unknown zone name", true, Json::object{{"tzName", "Mars/Olympus"}}, 60, nullptr,
         kSeptember2020, 60},
        {"zone table, summer", false, nullptr, "330", "FI_Helsinki", kSeptember2020, 180},
        {"zone table, winter", false, nullptr, nullptr, "FI_Helsinki", kJanuary2020, 120},
    };
    for (const Case& c : cases) {
        settings.autoSync = c.autoSync;
        settings.zoneInfo = c.zoneInfo;
        settings.offset = c.offset;
        settings.zoneId = c.zoneId;
        now += 1000;  // past the lifetime of what the case before stored
        const auto answer = offsetAt(c.timestamp);
        EXPECT_EQ(OK, answer.status) << c.name;
        EXPECT_EQ(Json(Json::object{{"Offset", c.expected}}), answer.body) << c.name;
    }
}

TEST_F(TimeZoneTest, AnUnknownZoneNameIsLoggedAndNotCached) {
    testsupport::LogCapture log;
    settings.zoneInfo = Json::object{{"tzName", "Mars/Olympus"}};
    // With the other two sources gone, nothing can stand in for the zone name that fails.
    settings.offset = nullptr;
    settings.zoneId = nullptr;
    const auto answer = offsetAt(kSeptember2020);
    EXPECT_EQ(NOT_FOUND, answer.status);
    EXPECT_EQ(Json(), answer.body);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Failed to look up timezone \"Mars/Olympus\""));
    // Asks the cache directly; a stored failure would otherwise last for the whole lifetime.
    EXPECT_FALSE(node->getOffsetBasedOnCachedData("TZ0001", kSeptember2020).has_value());
}

TEST_F(TimeZoneTest, NoSourceAnswers404WithoutBody) {
    // With sync off, the valid zone name in the default settings is not used either.
    settings.autoSync = false;
    settings.offset = "330";        // not a number
    settings.zoneId = "XX_Nowhere";  // not in the table
    const auto answer = offsetAt(kSeptember2020);
    EXPECT_EQ(NOT_FOUND, answer.status);
    EXPECT_EQ(Json(), answer.body);
}

TEST_F(TimeZoneTest, TheCachedSourceServesItsLifetimeAndComputesEachTimestamp) {
    ASSERT_EQ(Json(Json::object{{"Offset", 180}}), offsetAt(kSeptember2020).body);
    const auto asked = device->asked().size();
    EXPECT_EQ(2u, asked);  // the sync flag and the zone info

    // The cache holds the zone and not the 180 computed from it, so the January timestamp gives
    // 120 without a device request. The clock goes from 1000 to 1010, 1300 and 1301. An entry aged
    // exactly 300 seconds still counts, and being read does not renew it, or 1301 would be fresh
    // too.
    now += 10;
    EXPECT_EQ(Json(Json::object{{"Offset", 120}}), offsetAt(kJanuary2020).body);
    now += 290;  // 300 s after the store: still fresh
    EXPECT_EQ(Json(Json::object{{"Offset", 180}}), offsetAt(kSeptember2020).body);
    EXPECT_EQ(asked, device->asked().size());

    now += 1;  // 301 s
    EXPECT_EQ(Json(Json::object{{"Offset", 180}}), offsetAt(kSeptember2020).body);
    EXPECT_EQ(asked + 2, device->asked().size());
}

TEST_F(TimeZoneTest, AFixedOffsetIsKeptForAnyTimestampWhileItLives) {
    settings.autoSync = false;
    // Here the source is a plain number, so the timestamp makes no difference to the answer.
    ASSERT_EQ(Json(Json::object{{"Offset", 330}}), offsetAt(kSeptember2020).body);
    settings.offset = 60;  // the device changes; the cache does not look
    EXPECT_EQ(Json(Json::object{{"Offset", 330}}), offsetAt(kJanuary2020).body);
    now += 301;
    EXPECT_EQ(Json(Json::object{{"Offset", 60}}), offsetAt(kJanuary2020).body);
}

TEST_F(TimeZoneTest, WithoutTimestampTheDeviceClockIsReadFirst) {
    settings.clock = kJanuary2020;
    auto answer = request(GET, kUri);
    EXPECT_EQ(Json(Json::object{{"Offset", 120}}), answer.body);
    ASSERT_FALSE(device->asked().empty());
    EXPECT_EQ("/net/TZ0001/Dev/Time", device->asked().front().path);

    // A timestamp that is not a number counts as none. The zone is cached by now, but the clock is
    // read from the device again.
    answer = request(GET, kUri, R"({"Timestamp":"soon"})");
    EXPECT_EQ(OK, answer.status);
    EXPECT_EQ(2u, device->count("/Dev/Time"));

    // The cached zone is still fresh, yet without a time it is no use: a missing clock is answered
    // with the device's own status, and a clock that is not a number with 500.
    settings.clockStatus = NOT_FOUND;
    answer = request(GET, kUri);
    EXPECT_EQ(NOT_FOUND, answer.status);
    EXPECT_EQ(Json(), answer.body);

    settings.clockStatus = OK;
    settings.clock = "noon";
    answer = request(GET, kUri);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, answer.status);
    EXPECT_EQ(Json(), answer.body);
}

TEST_F(TimeZoneTest, PathsAndMethods) {
    auto answer = request(GET, "kelvor://KDX/TimeZone/");
    EXPECT_EQ(NOT_FOUND, answer.status);
    EXPECT_EQ("invalid path - no serial", answer.reason);
    EXPECT_TRUE(device->asked().empty());

    // Whatever follows the serial in the path is ignored.
    answer = request(GET, "kelvor://KDX/TimeZone/TZ0001/anything",
                     Json(Json::object{{"Timestamp", kSeptember2020}}).dump());
    EXPECT_EQ(Json(Json::object{{"Offset", 180}}), answer.body);

    // The private scheme, spelt as the activity resource spells it.
    answer = request(GET, "kdx://KDX/Timezone/TZ0001",
                     Json(Json::object{{"Timestamp", kJanuary2020}}).dump());
    EXPECT_EQ(Json(Json::object{{"Offset", 120}}), answer.body);

    EXPECT_EQ(NOT_IMPLEMENTED, request(POST, kUri, "{}").status);
}

TEST(TimeZoneMinutesTest, SecondsAreTruncatedTowardZeroAndARemainderLogged) {
    testsupport::LogCapture log;
    EXPECT_EQ(330, TimeZone::secondsToMinutes(19800));
    EXPECT_EQ(0u, log.count(LOG_LEVEL_ERROR, "Precision loss"));
    // -9030 / 60 is -150.5. Truncation gives -150 where rounding down would give -151, and the 30
    // seconds left over are what gets logged.
    EXPECT_EQ(-150, TimeZone::secondsToMinutes(-9030));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Precision loss when converting -9030 s to minutes"));
}

}  // namespace
}  // namespace KDX
