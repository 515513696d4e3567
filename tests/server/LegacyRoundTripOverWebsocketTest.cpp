// A read-then-save keeps every byte: for each model of the shipped catalogue that the simulator
// plays, the settings, custom modes, POIs and routes a client reads through the assembled
// server and writes back unchanged read back equal, and the simulated watch's stores hold the
// bytes they held before.
#include "LegacyWatchStores.h"

#include "kbem/KflParser.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/FirmwareUpdateUtils.h"

namespace KDX::test {
namespace {

// The models, each on its shipped rows.
const WatchModel kModels[] = {
    {"WrenCurrent", "Wren", {"Kelvor Strata"}, "Wren", {2, 6, 2}, false, true, true, true, true,
     "Wren"},
    {"Wren20", "WrenDevice_Legacy_2_0", {"Kelvor Strata"}, "Wren", {2, 0, 5}, false, true, true,
     true, true, "Wren"},
    {"Wren18", "WrenDevice_Legacy_1_8", {"Kelvor Strata"}, "Wren", {1, 6, 3}, false, false, false,
     true, true, ""},
    {"Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true, true, true, true,
     "Moa"},
    {"Bunting", "Moa", {"Kelvor Strata3 Active"}, "Bunting", {2, 4, 12}, true, true, true, true,
     true, "Moa"},
    // A watch of firmware 1.6 to 1.8 and the accessory keep their custom modes in the store of
    // message 11, which their settings carry; the accessory keeps no POIs or routes.
    {"SkyCuff", "SkyCuff", {"Kelvor GPS Track CUFF"}, "SkyCuff", {1, 6, 18}, false, true, false,
     false, false, ""},
};

class LegacyRoundTrip : public LegacyWatchData,
                        public ::testing::WithParamInterface<WatchModel> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(connectWatch(GetParam())); }
};

TEST_P(LegacyRoundTrip, EveryBodyWrittenBackUnchangedKeepsEveryByte) {
    ASSERT_NO_FATAL_FAILURE(giveData(true));
    const ClientView before = read();
    ASSERT_FALSE(HasFailure());
    const WatchStores stores = WatchStores::of(watch);
    const auto stamps = modeStampRanges();

    writeBack(before);
    ASSERT_FALSE(HasFailure());
    expectSameView(before, read());
    // A mode or group written back is stamped with the time of the write; nothing else of it
    // changes.
    EXPECT_EQ(stamps, modeStampRanges());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch), stamps));
}

// What a firmware update's backup and restore do, in one go on the idle watch: the settings
// tree (and on a third-generation watch its two kept KFL nodes) read, the watch's settings
// forgotten as a new firmware forgets them, the tree written back.
TEST_P(LegacyRoundTrip, TheSettingsTreeRestoredAsAfterAnUpdateKeepsEveryByte) {
    ASSERT_NO_FATAL_FAILURE(giveData(true));
    ASSERT_NO_FATAL_FAILURE(giveOwnWeight());
    const ClientView before = read();
    ASSERT_FALSE(HasFailure());
    const WatchStores stores = WatchStores::of(watch);

    const auto legacy = service.lock();
    ASSERT_TRUE(legacy);
    const std::shared_ptr<EndDevice> device = legacy->getDevice(serial);
    ASSERT_TRUE(device);
    boost::property_tree::ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, Util::saveSettings(device, tree));
    std::string timeline;
    std::string history;
    if (std::dynamic_pointer_cast<MoaDevice>(device)) {
        ASSERT_EQ(DEVICE_RESULT_OK, Util::getSettingsNode(device, "TimelinePart", timeline));
        ASSERT_EQ(DEVICE_RESULT_OK, Util::getSettingsNode(device, "DeviceHistory", history));
        EXPECT_NE("", timeline);
        EXPECT_NE("", history);
    }
    watch.forgetUserData();
    EXPECT_TRUE(Util::restoreSettings(device, tree, timeline, history));

    expectSameView(before, read());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch)));
}

// The same on a third-generation watch whose POIs hold what their list does not carry: one
// dated a day that does not exist, one marked new. The POI block comes back byte for byte.
class LegacyMoaPoisRestored : public LegacyRoundTrip {};

TEST_P(LegacyMoaPoisRestored, PoisTheirListDoesNotCarryComeBackByteForByte) {
    ASSERT_NO_FATAL_FAILURE(giveData());
    BKFL::KflParser codec;
    const legacysim::Bytes descriptors = legacysim::SimMoaWatch::descriptors();
    codec.decode(descriptors.data(), descriptors.size());
    const legacysim::Bytes written = watch.pois().block();
    boost::property_tree::ptree pois = codec.decode(written.data(), written.size());
    auto& list = pois.get_child("kfl");
    ASSERT_EQ(20u, list.size());
    boost::property_tree::ptree noDay = list.front().second;
    noDay.put("Timestamp", "2015-02-30T10:00:00");
    boost::property_tree::ptree marked = list.back().second;
    marked.put("Timestamp", "2015-03-01T10:00:00");
    marked.put("Flags", 1);
    list.push_back({"WayPoint", noDay});
    list.push_back({"WayPoint", marked});
    const std::size_t size = codec.encode(pois, std::string(), 0);
    const legacysim::Bytes block(codec.data().begin(), codec.data().begin() + size);
    watch.pois().set(block, 22);

    const auto legacy = service.lock();
    ASSERT_TRUE(legacy);
    const std::shared_ptr<EndDevice> device = legacy->getDevice(serial);
    ASSERT_TRUE(device);
    boost::property_tree::ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, Util::saveSettings(device, tree));
    std::string timeline;
    std::string history;
    ASSERT_EQ(DEVICE_RESULT_OK, Util::getSettingsNode(device, "TimelinePart", timeline));
    ASSERT_EQ(DEVICE_RESULT_OK, Util::getSettingsNode(device, "DeviceHistory", history));
    watch.forgetUserData();
    EXPECT_TRUE(watch.pois().block().empty());
    EXPECT_TRUE(Util::restoreSettings(device, tree, timeline, history));

    EXPECT_EQ(block, watch.pois().block());
}

// The accessory's JSON settings of "Audio" alone, on a store with values its tree reads but its
// writer alone would write otherwise (heart-rate limits, a sensor word without the bit the
// writer adds): the tones mode is written, the custom-mode store keeps every byte.
class LegacySkyCuffSettings : public LegacyRoundTrip {};

TEST_P(LegacySkyCuffSettings, AudioAloneLeavesEveryByteOfTheModeStore) {
    ASSERT_NO_FATAL_FAILURE(giveData(true));
    const legacysim::Bytes modes = watch.customModes();
    body("PUT", "kelvor://KDX/Settings/" + serial, jsonOf(R"({"Audio": {"Mode": 2}})"));
    EXPECT_EQ(2, body("GET", "kelvor://KDX/Settings/" + serial)["Audio"]["Mode"].int_value());
    EXPECT_EQ(modes, watch.customModes());
}

// A model-Wren watch's mode read through the legacy node and put back as read is written back
// byte for byte, its heart-rate limits (which the watch holds without a switch) included.
class LegacyWrenModePutBack : public LegacyRoundTrip {};

TEST_P(LegacyWrenModePutBack, TheBodyJustReadIsWrittenBackByteForByte) {
    ASSERT_NO_FATAL_FAILURE(giveData(true));
    const std::string node = "kelvor://LegacyDevice/SportMode/" + serial;
    std::vector<int> ids;
    const ltjson::Json stampsRead = body("GET", node + "/timestamps/settings");
    for (const ltjson::Json& mode : stampsRead.array_items()) ids.push_back(mode["ID"].int_value());
    ASSERT_EQ(2u, ids.size());
    const WatchStores stores = WatchStores::of(watch);
    const auto stamps = modeStampRanges();
    for (const int id : ids) {
        const std::string uri = node + "/settings/" + std::to_string(id);
        const ltjson::Json read = body("GET", uri);
        const auto limits = [](const ltjson::Json& answer) {
            return answer["Settings"]["CustomModes"][0]["HeartRateLimits"];
        };
        EXPECT_EQ(180, limits(read)["High"].int_value()) << read.dump();
        EXPECT_EQ(90, limits(read)["Low"].int_value()) << read.dump();
        body("PUT", uri, read);
        EXPECT_EQ(limits(read), limits(body("GET", uri)));
    }
    // Only the settings stamps of the modes written change.
    EXPECT_EQ(stamps, modeStampRanges());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch), stamps));
}

std::string modelLabel(const ::testing::TestParamInfo<WatchModel>& info) {
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyRoundTrip, ::testing::ValuesIn(kModels), modelLabel);

std::vector<WatchModel> thirdGeneration() {
    std::vector<WatchModel> models;
    for (const WatchModel& model : kModels)
        if (model.moa) models.push_back(model);
    return models;
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyMoaPoisRestored, ::testing::ValuesIn(thirdGeneration()),
                         modelLabel);

std::vector<WatchModel> accessory() {
    std::vector<WatchModel> models;
    for (const WatchModel& model : kModels)
        if (std::string(model.rowType) == "SkyCuff") models.push_back(model);
    return models;
}

INSTANTIATE_TEST_SUITE_P(Models, LegacySkyCuffSettings, ::testing::ValuesIn(accessory()),
                         modelLabel);

std::vector<WatchModel> modelWren() {
    std::vector<WatchModel> models;
    for (const WatchModel& model : kModels)
        if (std::string(model.modesModel) == "Wren") models.push_back(model);
    return models;
}

INSTANTIATE_TEST_SUITE_P(Models, LegacyWrenModePutBack, ::testing::ValuesIn(modelWren()),
                         modelLabel);

}  // namespace
}  // namespace KDX::test
