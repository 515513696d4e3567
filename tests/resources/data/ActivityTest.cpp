/*
 * Checks the activity resource, which answers a GET by reading a device's trend data page by page
 * and listing the samples as entries with local time. Two fake devices stand behind a test server:
 * one hands out prepared pages and records what it was asked, the other supplies the time zone
 * offset. A test queues pages, sends a request, then compares the status, the listed entries and
 * the start timestamps the device received. The device counts in milliseconds, while NewerThan and
 * the listed Timestamp are in seconds.
 */
#include "resources/data/Activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataTestServer.h"
#include "FakeDevice.h"
#include "resources/data/TimeZone.h"

namespace KDX {
namespace {

using ltjson::Json;
using test::FakeDevice;

const char* const kUri = "kelvor://KDX/Activity/AC0001/entries";

// One trend sample as the device writes it.
Json sample(std::int64_t timestamp, int steps = 10) {
    return Json::object{{"timestamp", timestamp}, {"steps", steps}, {"energy", 1.5}};
}

// ACCEPTED says that more pages follow, OK that this is the last one.
FakeDevice::Answer page(Status status, Json::array samples) {
    return FakeDevice::content(Json::object{{"entries", std::move(samples)}}, status);
}

// An answer without a list gives an empty result, so failed requests can be compared the same way.
std::vector<std::int64_t> timestamps(const Json& answer) {
    std::vector<std::int64_t> out;
    for (const Json& entry : answer.array_items()) out.push_back(entry["Timestamp"].int_value());
    return out;
}

class ActivityTest : public test::DataServerTest {
protected:
    // The server takes ownership of both fakes, so raw pointers are kept first to steer them and
    // to read their records. They are valid only while the server holds the resources.
    void SetUp() override {
        auto trend = std::make_unique<FakeDevice>();
        auto zone = std::make_unique<FakeDevice>();
        device = trend.get();
        zoneDevice = zone.get();
        // The pages in the order they are asked for; the last one answers every later request.
        device->answer([this](const std::string&, const std::string&) {
            // Requests may be served on another thread than the one that queues the pages.
            std::lock_guard<std::mutex> lock(mPagesLock);
            // With no pages queued the index wraps to a huge value, but the next line then answers
            // NOT_FOUND without using it. With two pages the indexes run 0, 1, 1 and so on.
            const std::size_t at = mNext < mPages.size() ? mNext++ : mPages.size() - 1;
            return mPages.empty() ? FakeDevice::Answer{NOT_FOUND, {}} : mPages[at];
        });
        zoneDevice->answer([this](const std::string& path, const std::string&) {
            if (path.find("/Settings/User/Time/LocalTime/Offset") == std::string::npos ||
                offset.load() == kNoOffset) {
                return FakeDevice::Answer{NOT_FOUND, {}};
            }
            return FakeDevice::content(offset.load());
        });
        start([&](const Server* server, const std::shared_ptr<Node>& root) {
            // Moves the fakes out of SetUp's locals, so this callback can run only once.
            root->createChild(std::make_shared<Activity>(server, std::move(trend)));
            root->createChild(std::make_shared<TimeZone>(
                server, std::move(zone), 300, [] { return std::chrono::steady_clock::now(); }));
        });
    }

    // Also clears the device's record, so starts() covers only the requests made since the last
    // call. A test with several requests calls this before each one it checks.
    void pages(std::vector<FakeDevice::Answer> answers) {
        std::lock_guard<std::mutex> lock(mPagesLock);
        mPages = std::move(answers);
        mNext = 0;
        device->forget();
    }

    // The start timestamps of the page requests, in order.
    std::vector<std::int64_t> starts() const {
        std::vector<std::int64_t> out;
        for (const auto& asked : device->asked()) {
            EXPECT_EQ("/net/AC0001/Activity/TrendData", asked.path);
            std::string error;
            out.push_back(Json::parse(asked.body, error)["timestamp"].int_value());
        }
        return out;
    }

    // Far outside any real offset in minutes; it makes the zone device answer NOT_FOUND.
    static constexpr int kNoOffset = -100000;
    FakeDevice* device = nullptr;
    FakeDevice* zoneDevice = nullptr;
    // Minutes east of UTC, so 180 is written as +03:00. Atomic because the zone device reads it
    // while serving a request.
    std::atomic<int> offset{180};

private:
    std::mutex mPagesLock;
    std::vector<FakeDevice::Answer> mPages;
    std::size_t mNext = 0;
};

TEST_F(ActivityTest, PagesAreReadFromTheLastTimestampAndListedInOrder) {
    pages({page(ACCEPTED, {sample(1600000000000), sample(1600000060000)}),
           page(OK, {sample(1600000120000)})});
    const auto answer = request(GET, kUri);
    ASSERT_EQ(OK, answer.status) << answer.reason;
    EXPECT_EQ((std::vector<std::int64_t>{1600000000, 1600000060, 1600000120}),
              timestamps(answer.body));
    // The first request starts at 0 and the second at the last timestamp of the first page, in
    // milliseconds.
    EXPECT_EQ((std::vector<std::int64_t>{0, 1600000060000}), starts());
    const Json first = answer.body[0];
    // 1600000000 is 12:26:40 UTC, and 180 minutes make it 15:26:40.
    EXPECT_EQ("2020-09-13T15:26:40+03:00", first["TimeISO8601"].string_value());
    EXPECT_EQ(10u, first["Steps"].uint_value());
    EXPECT_EQ(1.5, first["Energy"].number_value());
    // An optional field the sample lacks reads back as null.
    EXPECT_EQ(Json(), first["HR"]);
}

TEST_F(ActivityTest, NewerThanAsksFromItsSecondAndKeepsOnlyLaterEntries) {
    pages({page(OK, {sample(1000998), sample(1000999), sample(2000000)})});
    const auto answer = request(GET, kUri, R"({"NewerThan":1000})");
    ASSERT_EQ(OK, answer.status);
    // Two samples fall within second 1000, at 998 and 999 milliseconds, and exactly one of them is
    // listed.
    EXPECT_EQ((std::vector<std::int64_t>{1000, 2000}), timestamps(answer.body));
    // The limit of 1000 seconds goes to the device as 1000000 milliseconds.
    EXPECT_EQ((std::vector<std::int64_t>{1000000}), starts());

    // Past anything a device holds: nothing is newer.
    pages({page(OK, {sample(2000000)})});
    // 1e19 does not fit a signed 64-bit integer, so it must not wrap round to a small or negative
    // limit.
    EXPECT_EQ(NO_CONTENT, request(GET, kUri, R"({"NewerThan":1e19})").status);

    // Not a number: no limit.
    pages({page(OK, {sample(5)})});
    EXPECT_EQ(1u, request(GET, kUri, R"({"NewerThan":"1000"})").body.array_items().size());
    EXPECT_EQ((std::vector<std::int64_t>{0}), starts());
}

// On a 416 the reading starts over from 0, once. What was collected before is dropped, or the
// second case would list seconds 1 and 2 twice. NewerThan still applies after the restart, so the
// first case leaves out the sample at 500. A second 416 is passed on to the client, and so is one
// for a request that already began at 0, where asking again would change nothing.
TEST_F(ActivityTest, A416ReadsAgainFromTheBeginningOnceAndListsEachEntryOnce) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<FakeDevice::Answer> pages;
        Status status;
        std::vector<std::int64_t> listed;  // seconds
        std::vector<std::int64_t> starts;  // ms
    };
    const Case cases[] = {
        {"416 from NewerThan", R"({"NewerThan":1000})",
         {{RANGE_NOT_SATISFIABLE, {}}, page(OK, {sample(500), sample(1001000)})},
         OK, {1001}, {1000000, 0}},
        {"416 after 202 pages", "",
         {page(ACCEPTED, {sample(1000), sample(2000)}), {RANGE_NOT_SATISFIABLE, {}},
          page(OK, {sample(1000), sample(2000), sample(3000)})},
         OK, {1, 2, 3}, {0, 2000, 0}},
        {"a second restart", "",
         {page(ACCEPTED, {sample(1000)}), {RANGE_NOT_SATISFIABLE, {}},
          page(ACCEPTED, {sample(1000)}), {RANGE_NOT_SATISFIABLE, {}}},
         RANGE_NOT_SATISFIABLE, {}, {0, 1000, 0, 1000}},
        {"416 from the beginning", "", {{RANGE_NOT_SATISFIABLE, {}}}, RANGE_NOT_SATISFIABLE, {},
         {0}},
    };
    for (const Case& c : cases) {
        // Rewinds the pages and clears the record, so each case sees only its own requests.
        pages(c.pages);
        const auto answer = request(GET, kUri, c.body);
        EXPECT_EQ(c.status, answer.status) << c.name;
        EXPECT_EQ(c.listed, timestamps(answer.body)) << c.name;
        EXPECT_EQ(c.starts, starts()) << c.name;
    }
}

TEST_F(ActivityTest, BadPagesAndDeviceFailures) {
    struct Case {
        const char* name;
        std::vector<FakeDevice::Answer> pages;
        Status status;
        std::string reason;
    };
    // A 202 needs a usable entry to continue from, and one that lies later than the start just
    // asked for, or the reading would never end. A sample without energy is not usable: it fails a
    // 202 page but leaves a final page merely empty. Any failure drops the pages already read.
    const Case cases[] = {
        {"not advancing", {page(ACCEPTED, {sample(1000)}), page(ACCEPTED, {sample(1000)})},
         INTERNAL_SERVER_ERROR, "TrendData did not advance"},
        {"202 without usable entries", {page(ACCEPTED, {Json::object{{"timestamp", 1000}, {"steps", 5}}})},
         INTERNAL_SERVER_ERROR, "Empty array was returned"},
        {"content not an object", {FakeDevice::content(5)}, INTERNAL_SERVER_ERROR,
         "TrendData is not an object"},
        {"entries not an array", {FakeDevice::content(Json::object{{"entries", 5}}, ACCEPTED)},
         INTERNAL_SERVER_ERROR, "TrendData entries is not an array"},
        {"a malformed second page drops the first",
         {page(ACCEPTED, {sample(1000)}), FakeDevice::content("x")}, INTERNAL_SERVER_ERROR,
         "TrendData is not an object"},
        {"device status passed on", {page(ACCEPTED, {sample(1000)}), {GATEWAY_TIMEOUT, {}}},
         GATEWAY_TIMEOUT, ""},
        {"empty trend", {page(OK, {})}, NO_CONTENT, ""},
        {"nothing newer", {page(OK, {Json::object{{"timestamp", 1000}, {"steps", 5}}})},
         NO_CONTENT, ""},
    };
    for (const Case& c : cases) {
        pages(c.pages);
        const auto answer = request(GET, kUri);
        EXPECT_EQ(c.status, answer.status) << c.name;
        // An empty reason in the table means that the text is not compared.
        if (!c.reason.empty()) {
            EXPECT_EQ(c.reason, answer.reason) << c.name;
        }
        EXPECT_EQ(Json(), answer.body) << c.name;
    }
}

// Ten thousand pages take a sanitizer's build several times as long: the wait for the answer
// grows by as much, the bound stays.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kSanitizerSlowdown = 3;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSanitizerSlowdown = 2;
#else
constexpr std::uint64_t kSanitizerSlowdown = 1;
#endif

// A device whose pages move on by a millisecond each time is read up to the page bound only;
// past it the fake would say "done". (The entry bound is not tried here: every entry costs an
// offset request, so a million of them take minutes.)
TEST_F(ActivityTest, EndlessPagesEndAtThePageBound) {
    // Counted here: a copy of everything asked so far on each of ten thousand pages would
    // make the run quadratic, and slow enough on a busy machine to miss the answer's wait.
    auto asked = std::make_shared<std::atomic<std::size_t>>(0);
    // Replaces the queued pages from SetUp. The counter is shared with the callback because the
    // device keeps the callback after this test's locals are gone.
    device->answer([asked](const std::string&, const std::string& body) {
        std::string error;
        const std::int64_t from = Json::parse(body, error)["timestamp"].int_value();
        // Request number kMaxPages is still told that more follows. One request beyond it would
        // get OK, so a missing bound shows up as a successful answer.
        const bool done = ++*asked > Activity::kMaxPages;
        return page(done ? OK : ACCEPTED, {sample(from + 1)});
    });
    const auto answer = request(GET, kUri, "", kWaitMs * kSanitizerSlowdown);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, answer.status);
    EXPECT_EQ("TrendData too large", answer.reason);
    // Exactly the bound: a limit that is one page off in either direction fails here.
    EXPECT_EQ(Activity::kMaxPages, device->asked().size());
}

TEST_F(ActivityTest, OptionalFieldsAreListedOnlyWhenNumbers) {
    // Set before the request, so the very first offset lookup already finds nothing.
    offset = kNoOffset;  // no source: the local time is written as UTC
    pages({page(OK, {Json::object{{"timestamp", 1600000000000}, {"steps", 4294967301.0},
                                  {"energy", 2}, {"hr", 300}, {"hrMin", 60}, {"hrMax", 250},
                                  {"spo2", 0.5}, {"altitude", -12.5}},
                     Json::object{{"timestamp", 1600000001000}, {"steps", 1}, {"energy", 0},
                                  {"hr", "high"}, {"altitude", nullptr}},
                     // Past any calendar date: skipped, not a failed request.
                     Json::object{{"timestamp", 9e18}, {"steps", 1}, {"energy", 0}},
                     // Energy no float holds: not a number.
                     Json::object{{"timestamp", 1000}, {"steps", 1}, {"energy", 1e300}}})});
    const auto answer = request(GET, kUri);
    ASSERT_EQ(OK, answer.status);
    // Large numbers keep only their low bits: steps 4294967301 is 2^32 + 5 and gives 5, and hr 300
    // is 256 + 44 and gives 44. The 250 of hrMax fits eight bits and stays as it is.
    EXPECT_EQ(Json(Json::object{{"Timestamp", 1600000000}, {"Steps", 5}, {"Energy", 2},
                                {"TimeISO8601", "2020-09-13T12:26:40+00:00"}, {"HR", 44},
                                {"HRMin", 60}, {"HRMax", 250}, {"SpO2", 0.5},
                                {"Altitude", -12.5}}),
              answer.body[0]);
    // A text or null in an optional field drops that field, not the whole entry.
    EXPECT_EQ(Json(Json::object{{"Timestamp", 1600000001}, {"Steps", 1}, {"Energy", 0},
                                {"TimeISO8601", "2020-09-13T12:26:41+00:00"}}),
              answer.body[1]);
    // Four samples went in; the one with the impossible date and the one with the oversized energy
    // are gone.
    EXPECT_EQ(2u, answer.body.array_items().size());
}

TEST_F(ActivityTest, RequestsAtOnceShareTheZoneCache) {
    // One page is enough for all clients, since the last page answers every later request.
    pages({page(OK, {sample(1600000000000), sample(1600000060000), sample(1600000120000)})});
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            const auto answer = request(GET, kUri);
            // Each client adds 1 only if status, count and local time are all right, so the sum of
            // 4 below covers every thread.
            good += answer.status == OK && answer.body.array_items().size() == 3 &&
                    answer.body[2]["TimeISO8601"].string_value() == "2020-09-13T15:28:40+03:00";
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(4, good.load());
    // Requests that missed the cache together may each have asked; later ones never do.
    EXPECT_LE(zoneDevice->asked().size(), 4u * 3u);
    // Clears the record so that the check below sees only lookups made by the next request.
    zoneDevice->forget();
    EXPECT_EQ(OK, request(GET, kUri).status);
    EXPECT_TRUE(zoneDevice->asked().empty());
}

TEST_F(ActivityTest, Paths) {
    struct Case {
        const char* uri;
        Status status;
        const char* reason;
    };
    // The resource name matches in any letter case, and the empty page then gives NO_CONTENT. A
    // missing serial is NOT_FOUND, while a wrong or overlong path after the serial is BAD_REQUEST.
    const Case cases[] = {
        {"kelvor://KDX/Activity/AC0001/ENTRIES", NO_CONTENT, ""},
        {"kelvor://KDX/Activity/AC0001", BAD_REQUEST, "invalid path - missing resource path"},
        {"kelvor://KDX/Activity/AC0001/logs", BAD_REQUEST, "invalid path - unknown resource"},
        {"kelvor://KDX/Activity/AC0001/entries/x", BAD_REQUEST,
         "invalid path - too many parameters"},
        {"kelvor://KDX/Activity", NOT_FOUND, "invalid path - no serial"},
    };
    for (const Case& c : cases) {
        pages({page(OK, {})});
        const auto answer = request(GET, c.uri);
        EXPECT_EQ(c.status, answer.status) << c.uri;
        if (*c.reason != '\0') {
            EXPECT_EQ(c.reason, answer.reason) << c.uri;
        }
    }
    // The resource is known here, so the refusal is about the method and not the path.
    EXPECT_EQ(NOT_IMPLEMENTED, request(POST, kUri, "{}").status);

    // The server drops a trailing "/" of a request's URI; a header that keeps it leaves an
    // empty third part.
    Header header;
    header.mUri = "kelvor://KDX/Activity/AC0001/entries/";
    std::string serial;
    Activity::ActivityResource resource;
    // Calls the parser directly, without a server, because a request sent through the server would
    // lose the slash under test. The empty part after it counts as a parameter.
    const Response parsed =
        Activity(nullptr, std::make_unique<FakeDevice>()).parsePath(header, "KDX/Activity", serial,
                                                                    resource);
    EXPECT_EQ(BAD_REQUEST, parsed.status());
    EXPECT_EQ("invalid path - too many parameters", parsed.errorText());
}

}  // namespace
}  // namespace KDX
