/*
 * Checks the legacy POI node by calling it directly, without a running server. Each call goes
 * through callNode() to the node, which reads and writes the list in FakePoiService; tests then
 * look at the answer, at the stored points or at the count of writes. Adding, replacing and
 * deleting one POI are read-change-write cycles on a shared list, so the fake also records how
 * many such cycles overlap.
 */
#include "resources/legacy/LegacyDevicePOI.h"

#include "NodeCalls.h"
#include "RoutesFakes.h"
#include "core/kdx/ServerNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vellum {
namespace {

using legacytest::FakeWatch;
using legacytest::parse;
using Object = ltjson::Json::object;
using Array = ltjson::Json::array;

// The one serial the fake knows; any other, such as "S2" below, acts as a device that isn't there.
const char* const kSerial = "S1";

// The member order matters: tests drop "creation" as the first member and set "altitude" to null
// as the last, so keep those two at the ends.
ltjson::Json poi(unsigned creation, const std::string& name = "Spot") {
    return Object{{"creation", creation}, {"type", 2},    {"latitude", 60.17},
                  {"longitude", 24.94},   {"name", name}, {"altitude", 12}};
}

// Ids run from 1, so pois(3) holds creations 1, 2 and 3 named P1 to P3, and the id after a list of
// n is n + 1.
Array pois(unsigned count) {
    Array list;
    for (unsigned i = 1; i <= count; ++i) list.push_back(poi(i, "P" + std::to_string(i)));
    return list;
}

// A watch's POI list kept in memory, with the watch's maximum and scripted failures.
class FakePoiService : public DeviceServiceBase {
public:
    std::shared_ptr<EndDevice> getDevice(const std::string& serial) const override {
        return serial == kSerial ? mWatch : nullptr;
    }
    // maximum is left untouched for an unknown serial, so callers must look at the result first.
    int getMaxPoiCount(const std::string& serial, int& maximum) const override {
        if (serial != kSerial) return DEVICE_RESULT_NOT_FOUND;
        maximum = mMaximum;
        return DEVICE_RESULT_OK;
    }
    int getPOIs(const std::string& serial, ltjson::Json& points) const override {
        std::chrono::milliseconds pause;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (serial != kSerial) return DEVICE_RESULT_NOT_FOUND;
            if (mReadResult != DEVICE_RESULT_OK) return mReadResult;
            points = mPoints;
            pause = mPause;
            // A successful read counts as the start of an edit and the next write as its end. A
            // plain GET raises the count too, with no write to lower it, so mMostInEdit only means
            // something in a test that does nothing but edits.
            ++mInEdit;
            mMostInEdit = std::max(mMostInEdit, mInEdit);
        }
        // Leaves room for another edit of the same watch to overlap this one.
        std::this_thread::sleep_for(pause);
        return DEVICE_RESULT_OK;
    }
    int putPOIs(const std::string& serial, const ltjson::Json& points) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counted before the results are checked, so zero writes means that not even a failing
        // write was tried.
        ++mWrites;
        // The counter is unsigned; a write with no read before it would wrap it round without this
        // test.
        if (mInEdit > 0) --mInEdit;
        if (serial != kSerial) return DEVICE_RESULT_NOT_FOUND;
        // A scripted failure leaves the stored list as it was.
        if (mWriteResult != DEVICE_RESULT_OK) return mWriteResult;
        mPoints = points;
        return DEVICE_RESULT_OK;
    }
    ltjson::Json points() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPoints;
    }
    void setPoints(const ltjson::Json& points) {
        std::lock_guard<std::mutex> lock(mMutex);
        mPoints = points;
    }

    const std::shared_ptr<FakeWatch> mWatch = std::make_shared<FakeWatch>(kSerial);
    int mMaximum = 100;
    int mReadResult = DEVICE_RESULT_OK;
    int mWriteResult = DEVICE_RESULT_OK;
    // Zero except in the concurrency test, so the other tests don't wait.
    std::chrono::milliseconds mPause{0};
    // Mutable because the service's interface is const, yet reading must lock and writing must
    // store.
    mutable std::mutex mMutex;
    // Starts as an empty array, not as JSON null, so that a first read already yields a list.
    mutable ltjson::Json mPoints{Array{}};
    mutable unsigned mWrites = 0;
    mutable unsigned mInEdit = 0;
    mutable unsigned mMostInEdit = 0;
};

class LegacyDevicePOITest : public ::testing::Test {
protected:
    void SetUp() override {
        mParent = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("KDX", nullptr);
        mNode = std::make_shared<LegacyDevicePOI>(nullptr, mService);
        // The parent is kept in a field, so it lives as long as the test uses the child.
        mParent->createChild(mNode);
    }

    KDX::Response call(KDX::CallType type, const std::string& path,
                       const ltjson::Json& body = ltjson::Json()) {
        return legacytest::callNode(*mNode, type, "kelvor://KDX/LegacyPOI/" + path, body);
    }
    // A failed GET is reported here with its error text, so callers only need to compare the list.
    ltjson::Json listed(const std::string& path = kSerial) {
        const KDX::Response answer = call(KDX::GET, path);
        EXPECT_EQ(answer.status(), KDX::OK) << answer.errorText();
        return parse(answer.message());
    }
    static void expectRefused(const KDX::Response& answer, KDX::Status status,
                              const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    std::shared_ptr<FakePoiService> mService = std::make_shared<FakePoiService>();
    std::shared_ptr<KDX::ServerNode<KDX::JsonBody>> mParent;
    std::shared_ptr<LegacyDevicePOI> mNode;
};

TEST_F(LegacyDevicePOITest, PathsNameTheListOrOnePoi) {
    mService->setPoints(pois(2));
    const ltjson::Json all(pois(2));
    // A second segment that isn't a number, "list" or "abc" alike, reads the whole list.
    for (const std::string& path :
         {std::string(kSerial), std::string(kSerial) + "/list", std::string(kSerial) + "/abc"}) {
        EXPECT_EQ(listed(path), all) << path;
    }
    // A number selects the POI whose creation has that value and gives a single object, not a list
    // of one.
    EXPECT_EQ(listed(std::string(kSerial) + "/2"), poi(2, "P2"));
    expectRefused(call(KDX::GET, std::string(kSerial) + "/7"), KDX::NOT_FOUND, "POI not found");
    for (const KDX::CallType type : {KDX::GET, KDX::PUT, KDX::POST, KDX::DEL}) {
        expectRefused(call(type, std::string(kSerial) + "/1/x", poi(1)), KDX::NOT_FOUND,
                      "invalid path");
        expectRefused(call(type, "", poi(1)), KDX::NOT_FOUND, "invalid path");
    }
    // Deleting needs the id of one POI; paths that name the list are refused, so the whole list
    // can't be removed this way.
    for (const char* path : {"S1", "S1/list", "S1/abc"}) {
        expectRefused(call(KDX::DEL, path), KDX::NOT_FOUND, "invalid path");
    }
    EXPECT_EQ(mService->mWrites, 0u);
}

TEST_F(LegacyDevicePOITest, BadPoisAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* body;
        const char* text;
    };
    // Two entries are used again by index below: 4, with the text altitude, and 6, with no
    // creation. Keep their places when adding cases. The name in entry 5 has 16 bytes, one more
    // than fits.
    const Case cases[] = {
        {R"({"creation":5,"latitude":1,"longitude":2,"name":"A"})", "Invalid POI"},
        {R"({"creation":5,"type":1,"latitude":"1","longitude":2,"name":"A"})", "Invalid POI"},
        {R"({"creation":5,"type":1,"latitude":1,"name":"A"})", "Invalid POI"},
        {R"({"creation":5,"type":1,"latitude":1,"longitude":2,"name":7})", "Invalid POI"},
        {R"({"creation":5,"type":1,"latitude":1,"longitude":2,"name":"A","altitude":"9"})",
         "Invalid POI"},
        {R"({"creation":5,"type":1,"latitude":1,"longitude":2,"name":"0123456789abcdef"})",
         "Invalid POI"},
        {R"({"type":1,"latitude":1,"longitude":2,"name":"A"})", "creation field missing"},
        {R"({"creation":"5","type":1,"latitude":1,"longitude":2,"name":"A"})",
         "creation field missing"},
        {R"({"creation":1,"type":1,"latitude":1,"longitude":2,"name":"A"})", "POI already exists"},
    };
    // Stores creation 1, which makes the last case a duplicate.
    mService->setPoints(pois(1));
    for (const Case& c : cases) {
        expectRefused(call(KDX::PUT, kSerial, parse(c.body)), KDX::BAD_REQUEST, c.text);
    }
    // POST replaces the list and therefore wants an array, even for one POI.
    expectRefused(call(KDX::POST, kSerial, poi(3)), KDX::BAD_REQUEST, "Invalid POI data");
    // The valid first element must not be stored when a later one is bad: the array is taken whole
    // or not at all.
    expectRefused(call(KDX::POST, kSerial, Array{poi(3), parse(cases[6].body)}), KDX::BAD_REQUEST,
                  "Invalid POI, creation field missing");
    expectRefused(call(KDX::POST, kSerial, Array{poi(3), parse(cases[4].body)}), KDX::BAD_REQUEST,
                  "Invalid POI");
    EXPECT_EQ(mService->mWrites, 0u);

    // 15 bytes and a null altitude pass.
    ltjson::Json::object fits = poi(9, "0123456789abcde").object_items();
    fits.back().second = nullptr;
    EXPECT_EQ(call(KDX::PUT, std::string(kSerial) + "/list", fits).status(), KDX::OK);
    // One stored at the start plus the one just added.
    EXPECT_EQ(listed().array_items().size(), 2u);
}

TEST_F(LegacyDevicePOITest, NamesCountBytesAfterTheWatchsEncoding) {
    // Nine two-byte letters in UTF-8: one byte each in ISO-8859-1.
    const std::string name =
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    // The second argument chooses UTF-8 counting: nine letters make 18 bytes, over the limit of
    // 15, but only 9 bytes in ISO-8859-1.
    EXPECT_FALSE(LegacyDevicePOI::validate(poi(1, name), true));
    EXPECT_TRUE(LegacyDevicePOI::validate(poi(1, name), false));
    // The node takes the encoding from the watch itself, so the same name passes or fails as this
    // flag changes.
    mService->mWatch->mUtf8 = false;
    EXPECT_EQ(call(KDX::PUT, kSerial, poi(1, name)).status(), KDX::OK);
    mService->mWatch->mUtf8 = true;
    expectRefused(call(KDX::PUT, kSerial, poi(2, name)), KDX::BAD_REQUEST, "Invalid POI");
}

TEST_F(LegacyDevicePOITest, TheWatchsMaximumHoldsAtItsEdgeAndMinusOneSetsNoLimit) {
    mService->setPoints(pois(99));
    // Adding counts the stored list: 99 + 1 = 100 still fits, and the next one would make 101.
    EXPECT_EQ(call(KDX::PUT, kSerial, poi(100)).status(), KDX::OK);
    expectRefused(call(KDX::PUT, kSerial, poi(101)), KDX::BAD_REQUEST, "Too many POIs (max 100)");
    // A replacement is measured by its own length, so 100 new points pass although the list is
    // already full.
    EXPECT_EQ(call(KDX::POST, kSerial, pois(100)).status(), KDX::OK);
    expectRefused(call(KDX::POST, kSerial, pois(101)), KDX::BAD_REQUEST, "Too many POIs (max 100)");
    EXPECT_EQ(mService->points().array_items().size(), 100u);

    mService->mMaximum = LegacyDevicePOI::kNoLimit;
    EXPECT_EQ(call(KDX::PUT, kSerial, poi(101)).status(), KDX::OK);
    EXPECT_EQ(call(KDX::POST, kSerial, pois(150)).status(), KDX::OK);
    EXPECT_EQ(mService->points().array_items().size(), 150u);
    // An empty array is a valid replacement and clears the list.
    EXPECT_EQ(call(KDX::POST, kSerial, Array{}).status(), KDX::OK);
    EXPECT_EQ(listed(), ltjson::Json(Array{}));
}

TEST_F(LegacyDevicePOITest, AReplacementKeepsItsPlaceAndTheIdOfThePath) {
    mService->setPoints(pois(3));
    ltjson::Json::object changed = poi(0, "Moved").object_items();
    changed.erase(changed.begin());  // no "creation"
    // The body carries no id, so the stored POI takes 2 from the path and stays at index 1.
    ASSERT_EQ(call(KDX::PUT, std::string(kSerial) + "/2", changed).status(), KDX::OK);
    const ltjson::Json list = listed();
    ASSERT_EQ(list.array_items().size(), 3u);
    EXPECT_EQ(list[1]["name"].string_value(), "Moved");
    EXPECT_EQ(list[1]["creation"].uint_value(), 2u);
    // A creation in the body is accepted when it equals the id in the path; the 4 sent to path 2
    // below is not.
    EXPECT_EQ(call(KDX::PUT, std::string(kSerial) + "/3", poi(3, "Same")).status(), KDX::OK);
    EXPECT_EQ(listed()[2]["name"].string_value(), "Same");

    expectRefused(call(KDX::PUT, std::string(kSerial) + "/2", poi(4)), KDX::BAD_REQUEST,
                  "can't change creation timestamp");
    // A PUT with an id only replaces; an unknown id is not added.
    expectRefused(call(KDX::PUT, std::string(kSerial) + "/9", changed), KDX::NOT_FOUND,
                  "POI not found");
    EXPECT_EQ(call(KDX::DEL, std::string(kSerial) + "/2").status(), KDX::OK);
    expectRefused(call(KDX::DEL, std::string(kSerial) + "/2"), KDX::NOT_FOUND, "POI not found");
    const ltjson::Json left = listed();
    ASSERT_EQ(left.array_items().size(), 2u);
    EXPECT_EQ(left[0]["creation"].uint_value(), 1u);
    EXPECT_EQ(left[1]["creation"].uint_value(), 3u);
}

TEST_F(LegacyDevicePOITest, DeviceFailuresAnswerWithTheirResult) {
    expectRefused(call(KDX::PUT, "S2", poi(1)), KDX::NOT_FOUND, "Device not found");
    expectRefused(call(KDX::POST, "S2", Array{}), KDX::NOT_FOUND, "Device not found");
    mService->mReadResult = DEVICE_RESULT_ERROR_TIMEOUT;
    const KDX::Response timedOut = call(KDX::GET, kSerial);
    EXPECT_EQ(timedOut.status(), KDX::REQUEST_TIMEOUT);
    // rfind with position 0 tests for a prefix; what follows is the text of the device result and
    // is left open.
    EXPECT_EQ(timedOut.errorText().rfind("Failed to get POIs from the device. ", 0), 0u)
        << timedOut.errorText();
    mService->mReadResult = DEVICE_RESULT_OK;
    // The read succeeds now, so this failure comes from the write at the end of the edit.
    mService->mWriteResult = DEVICE_RESULT_DEVICE_LOST;
    EXPECT_EQ(call(KDX::PUT, kSerial, poi(1)).status(), KDX::BAD_GATEWAY);

    // The list of a vanished service answers as a failed read; edits name the service.
    mService.reset();
    const KDX::Response gone = call(KDX::GET, kSerial);
    EXPECT_EQ(gone.status(), KDX::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(gone.errorText().rfind("Failed to get POIs from the device", 0), 0u);
    expectRefused(call(KDX::PUT, kSerial, poi(1)), KDX::INTERNAL_SERVER_ERROR, "No device service");
}

TEST_F(LegacyDevicePOITest, ConcurrentAddsToOneWatchKeepEachOthersPois) {
    // Each edit stays 50 ms between its read and its write. Edits that weren't serialised would
    // start from the same empty list, and the last write would drop the other POIs.
    mService->mPause = std::chrono::milliseconds(50);
    std::vector<std::future<KDX::Response>> edits;
    for (unsigned id = 1; id <= 3; ++id) {
        // launch::async gives every edit its own thread; deferred calls would run one after
        // another and prove nothing.
        edits.push_back(std::async(std::launch::async,
                                   [this, id] { return call(KDX::PUT, kSerial, poi(id)); }));
    }
    for (auto& edit : edits) EXPECT_EQ(edit.get().status(), KDX::OK);
    EXPECT_EQ(mService->points().array_items().size(), 3u);
    // Read without the lock, which is fine once all futures have been collected. A value of 1
    // means no edit began while another was open.
    EXPECT_EQ(mService->mMostInEdit, 1u);
}

}  // namespace
}  // namespace Vellum
