// Names of modes and groups on a third-generation watch through the assembled server: the watch
// ends a name at its first zero byte. A name holding U+0000 is refused before anything is
// written, and the watch takes the next write; a store that already holds bytes after a name's
// end, which no reading shows, takes writes and keeps those bytes.
#include "LegacyWatchStores.h"

namespace KDX::test {
namespace {

const WatchModel kMoa = {
    "Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true, true, true, true, "Moa"};

class LegacySportModeNames : public LegacyWatchData {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connectWatch(kMoa));
        ASSERT_NO_FATAL_FAILURE(giveData());
        node = "kelvor://LegacyDevice/SportMode/" + serial;
    }

    std::string node;
};

TEST_F(LegacySportModeNames, ANameHoldingAZeroIsRefusedAndTheWatchTakesTheNextWrite) {
    const ltjson::Json zero(std::string("a\0b", 3));
    const struct {
        const char* method;
        std::string path;
        ltjson::Json body;
    } roads[] = {
        {"PUT", "/settings/1", ltjson::Json::object{{"Name", zero}}},
        {"PUT", "/settings/7", ltjson::Json::object{{"ActivityID", 3}, {"Name", zero}}},
        {"PUT", "/groups/9", ltjson::Json::object{{"Name", zero}}},
        {"POST", "/groups/10",
         ltjson::Json::object{
             {"ActivityID", 3}, {"Name", zero}, {"CustomModeIDs", ltjson::Json::array{1}}}},
    };
    for (const auto& road : roads) {
        const WatchStores before = WatchStores::of(watch);
        const ltjson::Json answer = call(road.method, node + road.path, road.body);
        EXPECT_EQ(400, answer["Status"].int_value()) << road.path << ": " << answer.dump();
        EXPECT_EQ("Name contains a zero character (U+0000)", answer["Reason"].string_value())
            << road.path;
        EXPECT_EQ(std::vector<std::string>(), changedStores(before, WatchStores::of(watch)))
            << road.path;
        body("PUT", node + "/settings/1", ltjson::Json::object{{"AutoScrolling", 0}});
    }
    EXPECT_EQ(
        "Run",
        body("GET", node + "/settings/1")["Settings"]["CustomModes"][0]["Name"].string_value());
}

TEST_F(LegacySportModeNames, BytesAfterANamesEndStayThroughWrites) {
    // The converters' store of stamped modes, with a byte after the end of mode 1's name and
    // of the group's name.
    const auto range = modesRange();
    legacysim::Bytes image = modesImage("Moa", modesDocument("Moa", true), 0x40000);
    const auto at = [&](const std::string& text) {
        return static_cast<std::size_t>(
            std::search(image.begin(), image.end(), text.begin(), text.end()) - image.begin());
    };
    const std::size_t modeName = at(std::string("Run\0", 4));
    const std::size_t groupName = at(std::string("Both\0", 5));
    ASSERT_LT(groupName, image.size());
    image[modeName + 5] = 'b';
    image[groupName + 6] = 'c';
    ASSERT_TRUE(legacysim::SimMoaWatch::setArea(watch, "CustomModes", image,
                                                Util::calcChecksum(image.data(), image.size())));
    const auto hidden = [&] {
        const legacysim::Bytes raw = watch.memory(11);
        return std::string{static_cast<char>(raw[range.first + modeName + 5]),
                           static_cast<char>(raw[range.first + groupName + 6])};
    };
    ASSERT_EQ("bc", hidden());

    // A settings write of the other mode, a displays write, the group's modes changed and the
    // first mode's settings as read: each 200, and nothing but stamps changes.
    const WatchStores stores = WatchStores::of(watch);
    const auto stamps = modeStampRanges();
    body("PUT", node + "/settings/2", ltjson::Json::object{{"AutoScrolling", 0}});
    body("PUT", node + "/displays/2", body("GET", node + "/displays/2"));
    body("PUT", node + "/settings/1", body("GET", node + "/settings/1"));
    EXPECT_EQ("bc", hidden());
    EXPECT_EQ(stamps, modeStampRanges());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch), stamps));
    body("PUT", node + "/groups/9",
         ltjson::Json::object{{"CustomModeIDs", ltjson::Json::array{1, 2}}});
    EXPECT_EQ("bc", hidden());

    // Renamed, the names are written as given.
    body("PUT", node + "/settings/1", ltjson::Json::object{{"Name", "Ru"}});
    body("PUT", node + "/groups/9", ltjson::Json::object{{"Name", "Bo"}});
    EXPECT_EQ(std::string(2, '\0'), hidden());
    EXPECT_EQ(
        "Ru",
        body("GET", node + "/settings/1")["Settings"]["CustomModes"][0]["Name"].string_value());
}

}  // namespace
}  // namespace KDX::test
