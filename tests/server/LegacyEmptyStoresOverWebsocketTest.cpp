// A watch whose own store holds nothing the driver can read (as a restore cut short can leave
// it) keeps its settings readable and writable through the assembled server.
#include "LegacyWatchStores.h"

#include "kbem/KflParser.h"

namespace KDX::test {
namespace {

const WatchModel kSkyCuff = {"SkyCuff", "SkyCuff", {"Kelvor GPS Track CUFF"}, "SkyCuff",
                             {1, 6, 18}, false, true, false, false, false, ""};
const WatchModel kMoa = {"Moa", "Moa", {"Kelvor Strata3 Crest"}, "Moa", {2, 4, 12}, true, true,
                         true, true, true, "Moa"};

class LegacyEmptyStores : public LegacyWatchData {};

// The cuff without a custom mode answers its settings block alone and takes a write of it,
// leaving its store alone. A write that also carries a value of the mode is refused, naming
// it, with nothing written.
TEST_F(LegacyEmptyStores, ACuffWithAnEmptyModeStoreAnswersAndTakesItsSettings) {
    ASSERT_NO_FATAL_FAILURE(connectWatch(kSkyCuff));
    watch.setCustomModes({});
    const std::string uri = "kelvor://KDX/Settings/" + serial;

    const ltjson::Json read = body("GET", uri);
    EXPECT_EQ(jsonOf(R"({"Audio": {"Mode": 1}})"), read) << read.dump();
    const legacysim::Bytes block = watch.settings();
    const ltjson::Json refused =
        call("PUT", uri, jsonOf(R"({"Audio": {"Mode": 2}, "AutoLap": 500})"));
    EXPECT_EQ(400, refused["Status"].int_value()) << refused.dump();
    EXPECT_EQ("Failed to save settings to device: the device holds no custom mode to take AutoLap",
              refused["Reason"].string_value());
    EXPECT_EQ(block, watch.settings());
    EXPECT_EQ(0u, watch.count(11, 1));
    EXPECT_EQ(read, body("GET", uri));

    body("PUT", uri, jsonOf(R"({"Audio": {"Mode": 2}})"));
    const ltjson::Json again = body("GET", uri);
    EXPECT_EQ(jsonOf(R"({"Audio": {"Mode": 2}})"), again) << again.dump();
    EXPECT_EQ(2, watch.settings()[legacysim::SimSkyCuff::kTonesMode]);
    EXPECT_EQ(legacysim::Bytes(), watch.customModes());
    EXPECT_EQ(0u, watch.count(11, 15));
}

// A units mode and a birth year on a watch whose settings block reads empty: both are written,
// the year as its first day.
TEST_F(LegacyEmptyStores, AMoaWithAnEmptySettingsBlockTakesABirthYear) {
    ASSERT_NO_FATAL_FAILURE(connectWatch(kMoa));
    watch.keepWrittenSettings(false);
    watch.setBlob(17, 0, {});
    const std::size_t before = watch.files().writtenSettings().size();

    body("PUT", "kelvor://KDX/Settings/" + serial,
         jsonOf(R"({"Units": {"Mode": 1}, "Personal": {"BirthYear": 1984}})"));
    const std::vector<legacysim::Bytes> written = watch.files().writtenSettings();
    ASSERT_EQ(before + 2, written.size());
    BKFL::KflParser codec;
    const legacysim::Bytes descriptors = legacysim::SimMoaWatch::descriptors();
    codec.decode(descriptors.data(), descriptors.size());
    const auto settingsOf = [&](const legacysim::Bytes& block) {
        const sjson::Value root = codec.decodeToJson(block.data(), block.size(), true);
        return root.getObject().at("kfl").getObject().at("DeviceSettings").getObject();
    };
    EXPECT_EQ(1, settingsOf(written[before]).at("Units").getObject().at("Mode").getInt64());
    EXPECT_EQ("1984-01-01",
              settingsOf(written[before + 1]).at("Personal").getObject().at("BirthDay").getStr());
}

}  // namespace
}  // namespace KDX::test
