// A third-generation watch whose custom-mode store holds two modes that read as one id: the
// first stores 2, the second stores none and reads as its place, 2. A client's sport-mode write
// of the settings it has just read stamps the mode it wrote and changes no other byte; each
// mode keeps what its JSON does not carry, its stored id included.
#include "LegacyWatchStores.h"

namespace KDX::test {
namespace {

const WatchModel kMoa = {
    "Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true, true, true, true, "Moa"};

class LegacySportModeIds : public LegacyWatchData {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(connectWatch(kMoa)); }
};

// The converters' store of two stamped modes, the first storing the id 2 and an auto-start of
// 5, the second storing no id and an auto-start of 3.
legacysim::Bytes twoModesReadAsOneId() {
    const legacysim::Bytes written = modesImage("Moa", modesDocument("Moa", true), 0x40000);
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{true, "Moa", &tags, &values};
    boost::property_tree::ptree tree;
    EXPECT_NE(0u, converter.convertBinaryToTree(written.data(), tree,
                                                static_cast<std::uint32_t>(written.size())));
    const char* const ids[] = {"2", "0"};
    const char* const starts[] = {"5", "3"};
    int at = 0;
    for (auto& mode : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (mode.first != "EXERCISE_MODES_MODE") continue;
        for (auto& record : mode.second.get_child("EXERCISE_MODES_SETTING_NAME_LEN64")) {
            const std::string name = record.second.get<std::string>("NAME");
            if (name == "CMIDLOW") record.second.put("VALUE", ids[at]);
            if (name == "AUTOSTART") record.second.put("VALUE", starts[at]);
        }
        ++at;
    }
    EXPECT_EQ(2, at);
    legacysim::Bytes image(written.size(), 0xFF);
    EXPECT_LT(
        converter.convertTreeToBinary(tree, image.data(), static_cast<std::uint32_t>(image.size())),
        image.size());
    return image;
}

TEST_F(LegacySportModeIds, ASettingsWriteOfTheBodyReadKeepsEachModesBytes) {
    const legacysim::Bytes image = twoModesReadAsOneId();
    ASSERT_TRUE(legacysim::SimMoaWatch::setArea(watch, "CustomModes", image,
                                                Util::calcChecksum(image.data(), image.size())));
    const std::string node = "kelvor://LegacyDevice/SportMode/" + serial;
    const ltjson::Json modes = body("GET", node + "/timestamps/settings");
    ASSERT_EQ(2u, modes.array_items().size()) << modes.dump();
    EXPECT_EQ(2, modes[0]["ID"].int_value());
    EXPECT_EQ(2, modes[1]["ID"].int_value());
    const WatchStores stores = WatchStores::of(watch);
    const auto stamps = modeStampRanges();

    const std::string uri = node + "/settings/2";
    const ltjson::Json read = body("GET", uri);
    body("PUT", uri, read);
    EXPECT_EQ(stamps, modeStampRanges());
    EXPECT_EQ(std::vector<std::string>(), changedStores(stores, WatchStores::of(watch), stamps));
}

}  // namespace
}  // namespace KDX::test
