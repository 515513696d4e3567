#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <random>
#include <sstream>

#include "legacy/device/base/RefusedInput.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/wren/DrawnCuffStores.h"
#include "legacy/wren/DrawnStoreValues.h"
#include "legacy/wren/SkyCuffDevice.h"
#include "legacy/wren/WrenRig.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "sim/legacy/SimSkyCuff.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

constexpr std::size_t kTones = 26;

// The options of the shipped catalogue's accessory row.
ptree shippedRowOptions() {
    ptree catalogue;
    boost::property_tree::read_xml(
        std::string(KDX_TEST_SOURCE_DIR) + "/../../../config/Devices.xml", catalogue);
    for (const auto& entry : catalogue.get_child("devices"))
        if (entry.second.get<std::string>("<xmlattr>.name", "") == "Kelvor GPS Track CUFF")
            return entry.second.get_child("options");
    ADD_FAILURE() << "no accessory row in the shipped catalogue";
    return ptree();
}

// The accessory's row: the shipped row's options, with the test's log definition and the log
// file road.
void putLeaves(const ptree& from, const std::string& prefix, ptree& into) {
    for (const auto& child : from) {
        const std::string path = prefix + child.first;
        if (child.second.empty())
            into.put(path, child.second.data());
        else
            putLeaves(child.second, path + ".", into);
    }
}

ptree skyCuffOptions() {
    ptree rows = options(true);
    putLeaves(shippedRowOptions(), "", rows);
    return rows;
}

ptree fromXml(const std::string& xml) {
    std::istringstream in("<root>" + xml + "</root>");
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("root");
}

// One custom mode with the six values of the JSON view.
const char* const kModes =
    "<custom_modes><custom_mode><settings><name>Run</name><activityid>3</activityid>"
    "<autolap><use>1</use><distance>800</distance></autolap><autostart><use>1</use></autostart>"
    "<autopause><minutes>2</minutes></autopause><gpsinterval>1</gpsinterval>"
    "<recordinginterval>10</recordinginterval></settings><displays><display><type>1</type>"
    "<row1>11</row1></display></displays><rulelist/></custom_mode></custom_modes>";

// An accessory found through its "SkyCuff" row, with 70 bytes of settings (tones mode 3), the
// custom modes of `modes` in its store and the exercise image's log file in its external flash.
struct FoundSkyCuff {
    explicit FoundSkyCuff(const std::string& modes = kModes)
        : sim(
              "SkyCuff",
              [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
                  return SkyCuffDevice::create(host, cache);
              },
              identity("SkyCuff"), {"SkyCuff"}, skyCuffOptions(),
              [](legacysim::SimWatch& w) {
                  Bytes settings(70, 0);
                  settings[kTones] = 3;
                  w.setSettings(settings);
                  w.setMemory(7, exercisetest::extFlash(exercisetest::fullVolume(), false));
                  w.setSlices(exercisetest::exerciseSlices());
              }) {
        device = sim.found<SkyCuffDevice>();
        if (device && !modes.empty()) watch().setCustomModes(image(fromXml(modes)));
    }
    legacysim::SimWatch& watch() { return sim.watch; }
    // The store image of a custom-mode tree, as this accessory's converter makes it.
    Bytes image(const ptree& tree) {
        Parley::Wren::WrenCustomModeConverter converter(device.get(), "");
        EXPECT_TRUE(converter.convertTreeToDevice(tree));
        return Bytes(converter.getBinary(), converter.getBinary() + converter.getBinarySize());
    }
    // The custom modes in the store, as the converter reads them.
    ptree storedModes() {
        Bytes bytes = watch().customModes();
        bytes.resize(10240, 0);
        Parley::Wren::WrenCustomModeConverter converter(device.get(), "");
        ptree tree;
        EXPECT_TRUE(converter.convertDeviceToTree(bytes.data(), tree));
        return tree;
    }
    // The custom-mode store requests (14 to 17) in order, the packets of one read or write as
    // one.
    std::vector<int> storeTraffic() {
        std::vector<int> out;
        for (const auto& request : watch().requests())
            if (request.id == 11 && request.subId >= 14 && request.subId <= 17)
                if (out.empty() || out.back() != request.subId) out.push_back(request.subId);
        return out;
    }

    enddevicetest::NspWait wait{300};
    enddevicetest::SimulatedWatch sim;
    std::shared_ptr<SkyCuffDevice> device;
};

ptree withTones(const char* tones, bool readTones = true) {
    ptree tree;
    if (readTones) tree.put("settings.device.audio.tones.tonesmode", 9);
    ptree modes = fromXml(kModes);
    if (tones) modes.put("custom_modes.custom_mode.settings.tonesmode", tones);
    tree.put_child("custom_modes", modes.get_child("custom_modes"));
    return tree;
}

}  // namespace

// Found through its row; the tree road reads the tones mode from byte 26 and writes a
// structure of zeros with the tones mode of the custom modes, else the one of the settings, or
// nothing without either.
TEST(SkyCuff, TreeRoadSettings) {
    FoundSkyCuff cuff;
    ASSERT_TRUE(cuff.device);
    EXPECT_EQ("SkyCuffDevice", cuff.device->getClassName());
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(tree));
    EXPECT_EQ(3, tree.get<int>("settings.device.audio.tones.tonesmode"));

    struct Case {
        const char* tones;
        bool readTones;  // the settings carry tones mode 9
        int written;     // -1: nothing
    };
    for (const Case& c : {Case{"2", true, 2}, Case{"abc", true, 1}, Case{nullptr, true, 9},
                          Case{nullptr, false, -1}}) {
        const unsigned before = cuff.watch().count(11, 1);
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(withTones(c.tones, c.readTones)));
        if (c.written < 0) {
            EXPECT_EQ(before, cuff.watch().count(11, 1));
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                        "SkyCuffDevice::saveSettings: custom modes including tone "
                                        "setting not changed, not writing device settings"));
            continue;
        }
        Bytes expected(70, 0);
        expected[kTones] = static_cast<std::uint8_t>(c.written);
        EXPECT_EQ(expected, cuff.watch().settings()) << c.tones;
    }
}

// What an update's backup and restore do: the tree read, the accessory's settings and custom
// modes forgotten, the same tree written back gives both back byte for byte, and so does a
// device save of it. A store that does not convert is left out of the tree and left alone; a
// refused read fails the load.
TEST(SkyCuff, TreeRoadRestoreGivesBackEveryByte) {
    {
        FoundSkyCuff cuff;
        ASSERT_TRUE(cuff.device);
        const Bytes settings = cuff.watch().settings();
        const Bytes modes = cuff.watch().customModes();
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(tree));
        EXPECT_EQ("Run", tree.get<std::string>("custom_modes.custom_mode.settings.name", ""));
        cuff.watch().forgetUserData();
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(tree));
        EXPECT_EQ(settings, cuff.watch().settings());
        EXPECT_EQ(modes, cuff.watch().customModes());
        // A device save of the same tree writes the custom modes once.
        cuff.device->setDeviceData(tree);
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveDevice());
        EXPECT_EQ((std::vector<int>{14, 15, 16, 17, 15, 16, 17}), cuff.storeTraffic());
        EXPECT_EQ(modes, cuff.watch().customModes());
    }
    {
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(tree));
        EXPECT_FALSE(tree.get_child_optional("custom_modes"));
        cuff.watch().forgetUserData();
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(tree));
        EXPECT_EQ(3, cuff.watch().settings()[kTones]);
        EXPECT_EQ(std::vector<int>{14}, cuff.storeTraffic());
    }
    {
        FoundSkyCuff cuff;
        ASSERT_TRUE(cuff.device);
        cuff.watch().setErrorFlags(11, 14, 0x02);
        ptree tree;
        EXPECT_EQ(EndDevice::taskResultToDeviceResult(Task::TASK_RESULT_NOT_SUPPORTED),
                  cuff.device->loadSettings(tree));
        EXPECT_TRUE(tree.empty());
    }
}

// The accessory's store with its setting records, or every record, holding values drawn across
// their range (many fixed seeds; every other one, and a row of its own, with heart-rate limits
// 180 and 90 and a sensor word without the bit the writer adds): the restore of what the backup
// read gives every byte back, and so does a JSON save of "Audio" alone. A store whose setting
// records alone were drawn goes back through its tree.
TEST(SkyCuff, EveryStoreGoesBackWhole) {
    FoundSkyCuff cuff;
    ASSERT_TRUE(cuff.device);
    ptree two = fromXml(kModes);
    two.get_child("custom_modes").push_back(two.get_child("custom_modes").front());
    const Bytes built = cuff.image(two);
    for (const drawnstore::DrawnStore& drawn : drawnstore::drawnStores("SkyCuff", built)) {
        SCOPED_TRACE(drawn.trace);
        drawnstore::expectReadAndSavedBackWhole(*cuff.device, cuff.watch(), drawn);
        if (::testing::Test::HasFatalFailure()) return;

        const Bytes& store = drawn.store;
        cuff.watch().setCustomModes(store);
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(sjson::Object{
                                        {"Audio", sjson::Object{{"Mode", sjson::Value(2)}}}}));
        EXPECT_EQ(2, cuff.watch().settings()[kTones]);
        EXPECT_EQ(store, cuff.watch().customModes());
    }
}

// The JSON view: "Audio" and the first custom mode's six values; a use of 0 gives AutoLap 0.
TEST(SkyCuff, JsonLoad) {
    const std::string noLap = [] {
        std::string modes = kModes;
        const std::string lap = "<use>1</use><distance>800";
        modes.replace(modes.find(lap), lap.size(), "<use>0</use><distance>800");
        return modes;
    }();
    struct Case {
        std::string modes;
        int autoLap;
    };
    for (const Case& c : {Case{kModes, 800}, Case{noLap, 0}}) {
        FoundSkyCuff cuff(c.modes);
        ASSERT_TRUE(cuff.device);
        sjson::Object settings{{"Stale", sjson::Value(1)}};
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(settings));
        const sjson::Object expected{
            {"Audio", sjson::Object{{"Mode", sjson::Value(3)}}},
            {"ActivityId", sjson::Value(3)},
            {"AutoLap", sjson::Value(c.autoLap)},
            {"AutoStart", sjson::Value(true)},
            {"AutoPause", sjson::Value(2)},
            {"GpsInterval", sjson::Value(1)},
            {"RecordingInterval", sjson::Value(10)},
        };
        EXPECT_EQ(sjson::Value(expected), sjson::Value(settings)) << c.autoLap;
    }
}

// A JSON save writes the settings, then patches the first custom mode with the keys present
// and writes the store again (erase, write, validate); "Audio" alone reads the store and writes
// none. A number beyond what the mode keeps gives -11 with the settings already written.
TEST(SkyCuff, JsonSave) {
    struct Case {
        const char* what;
        sjson::Object settings;
        std::vector<std::pair<std::string, std::string>> stored;
        DeviceResult result;
    };
    const std::vector<Case> cases = {
        {"Audio alone",
         {{"Audio", sjson::Object{{"Mode", sjson::Value(5)}}}},
         {},
         DEVICE_RESULT_OK},
        {"AutoLap 0",
         {{"AutoLap", sjson::Value(0)}},
         {{"autolap.use", "0"}, {"autolap.distance", "1000"}},
         DEVICE_RESULT_OK},
        {"AutoLap 500",
         {{"AutoLap", sjson::Value(500)}},
         {{"autolap.use", "1"}, {"autolap.distance", "500"}},
         DEVICE_RESULT_OK},
        {"ActivityId 65537",
         {{"ActivityId", sjson::Value(65537)}},
         {{"activityid", "1"}},
         DEVICE_RESULT_OK},
        {"AutoStart false and intervals",
         {{"AutoStart", sjson::Value(false)},
          {"GpsInterval", sjson::Value(60)},
          {"RecordingInterval", sjson::Value(65536 + 5)}},
         {{"autostart.use", "false"}, {"gpsinterval", "60"}, {"recordinginterval", "5"}},
         DEVICE_RESULT_OK},
        {"AutoLap out of range",
         {{"AutoLap", sjson::Value(std::int64_t{1} << 40)}},
         {},
         DEVICE_RESULT_INVALID_INPUT},
    };
    for (const Case& c : cases) {
        FoundSkyCuff cuff;
        ASSERT_TRUE(cuff.device);
        const ptree before = cuff.storedModes();
        LogCapture log;
        EXPECT_EQ(c.result, cuff.device->saveSettings(c.settings)) << c.what;
        EXPECT_EQ(1u, cuff.watch().count(11, 1)) << c.what;
        const int mode = c.what == std::string("Audio alone") ? 5 : 3;
        EXPECT_EQ(mode, cuff.watch().settings()[kTones]) << c.what;
        if (c.result != DEVICE_RESULT_OK) {
            EXPECT_TRUE(LogCapture::has(
                LOG_LEVEL_ERROR, "SkyCuffDevice::saveSettings: Failed to handle settings json"));
            EXPECT_EQ((std::vector<int>{14}), cuff.storeTraffic()) << c.what;
            continue;
        }
        EXPECT_EQ((c.stored.empty() ? std::vector<int>{14} : std::vector<int>{14, 15, 16, 17}),
                  cuff.storeTraffic())
            << c.what;
        // The store holds what the accessory's converter makes of the modes read back.
        if (c.stored.empty()) {
            EXPECT_EQ(before, cuff.storedModes()) << c.what;
        }
        const ptree mode1 = cuff.storedModes().get_child("custom_modes.custom_mode.settings");
        for (const auto& [key, value] : c.stored)
            EXPECT_EQ(value, mode1.get<std::string>(key, "-")) << c.what << " " << key;
    }
}

// A store of one mode with one display of one field (distance at position 0), 90 bytes, with
// heart-rate limits 180 and 90, a sensor word without the bit the writer adds and an AUTOPAUSE
// of 261, which the view shows as its low 8 bits. A PUT of the body just read writes the
// settings and no store (an AutoPause of 261 reads the same, 5); one that changes a value
// rewrites that value's record alone, in the bytes read. A value the record cannot take (an
// AutoLap beyond its 16 bits) is refused before anything is written.
TEST(SkyCuff, ASettingsPutRewritesOnlyTheRecordsOfTheValuesItChanges) {
    legacysim::SimSkyCuff::Mode mode;
    mode.name = "Ride";
    mode.activityId = 4;
    mode.useHw = 1;
    mode.hrHigh = 180;
    mode.hrLow = 90;
    mode.autoPause = 261;
    mode.displays = {{0x0106, {{10, {}}}}};
    const Bytes store = legacysim::SimSkyCuff::customModes({mode});
    ASSERT_EQ(90u, store.size());
    // The settings element's words follow its 16-byte name at byte 22.
    const auto withWord = [&store](std::size_t word, std::uint16_t value) {
        Bytes bytes = store;
        bytes[38 + 2 * word] = static_cast<std::uint8_t>(value);
        bytes[39 + 2 * word] = static_cast<std::uint8_t>(value >> 8);
        return bytes;
    };
    constexpr std::size_t kAutoLap = 5;
    constexpr std::size_t kAutoStart = 11;
    constexpr std::size_t kAutoPause = 12;

    sjson::Object read;
    {
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        cuff.watch().setCustomModes(store);
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(read));
    }
    EXPECT_EQ(sjson::Value(5), read.at("AutoPause"));
    EXPECT_EQ(sjson::Value(0), read.at("AutoLap"));
    const auto readWith = [&read](const char* key, const sjson::Value& value) {
        sjson::Object body = read;
        body[key] = value;
        return body;
    };
    struct Case {
        const char* what;
        sjson::Object body;
        Bytes stored;
    };
    const std::vector<Case> cases = {
        {"the body just read", read, store},
        {"AutoPause 261, which reads as 5", readWith("AutoPause", sjson::Value(261)), store},
        {"AutoLap 500 in the body", readWith("AutoLap", sjson::Value(500)),
         withWord(kAutoLap, 500)},
        {"AutoLap 500 alone", {{"AutoLap", sjson::Value(500)}}, withWord(kAutoLap, 500)},
        {"AutoPause 7", readWith("AutoPause", sjson::Value(7)), withWord(kAutoPause, 7)},
        {"AutoStart on", readWith("AutoStart", sjson::Value(true)), withWord(kAutoStart, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        cuff.watch().setCustomModes(store);
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(c.body));
        EXPECT_EQ(1u, cuff.watch().count(11, 1));
        EXPECT_EQ(c.stored, cuff.watch().customModes());
        EXPECT_EQ((c.stored == store ? std::vector<int>{14} : std::vector<int>{14, 15, 16, 17}),
                  cuff.storeTraffic());
    }

    FoundSkyCuff cuff("");
    ASSERT_TRUE(cuff.device);
    cuff.watch().setCustomModes(store);
    try {
        cuff.device->saveSettings(readWith("AutoLap", sjson::Value(70000)));
        ADD_FAILURE() << "an AutoLap past its record taken";
    } catch (const RefusedInput& refusal) {
        EXPECT_EQ(std::string("the device's custom modes cannot take AutoLap 70000: its record "
                              "is too narrow for it"),
                  refusal.what());
    }
    EXPECT_EQ(0u, cuff.watch().count(11, 1));
    EXPECT_EQ(store, cuff.watch().customModes());
    EXPECT_EQ(std::vector<int>{14}, cuff.storeTraffic());
}

namespace {

// The drawn stores' test takes a block of seeds to a test: seeds 0 to 19, five to a test.
constexpr unsigned kSeedsPerBlock = 5;
constexpr unsigned kBlocks = 4;

class SkyCuff : public ::testing::TestWithParam<unsigned> {
protected:
    unsigned firstSeed() const { return GetParam() * kSeedsPerBlock; }
    unsigned lastSeed() const { return firstSeed() + kSeedsPerBlock - 1; }
};

}  // namespace

// Stores drawn whole (20 seeds; rows of their own with every setting record 0, every one at
// its top, and heart-rate limits 180 and 90 with a sensor word of 1 and an AUTOPAUSE of 261):
// one to three modes, the first one's settings in one of the layouts the reader knows (the
// accessory's, the older one without automatic start and pause, the Wren's, the other
// models'), with timestamps, displays, rules and sport modes behind. A PUT of the body read
// writes no store; the body with one value changed rewrites that value's record alone, or,
// where the first mode has no record for it, is refused with nothing written.
TEST_P(SkyCuff, EveryDrawnStoreTakesASettingsPutRecordByRecord) {
    const std::pair<const char*, const char*> kRecords[] = {
        {"ActivityId", "ACTIVITYID"},    {"AutoLap", "AUTOLAP"},
        {"AutoStart", "AUTOSTART"},      {"AutoPause", "AUTOPAUSE"},
        {"GpsInterval", "GPSPOWERMODE"}, {"RecordingInterval", "RECORDINGINTERVAL"}};
    FoundSkyCuff cuff("");
    ASSERT_TRUE(cuff.device);
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        const drawncuff::DrawnCuffStore drawn = drawncuff::drawCuffStore(seed);
        SCOPED_TRACE(drawn.trace);
        cuff.watch().setCustomModes(drawn.store);
        sjson::Object read;
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(read));
        ASSERT_EQ(7u, read.size());
        const unsigned erased = cuff.watch().count(11, 15);
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(read));
        EXPECT_EQ(drawn.store, cuff.watch().customModes());
        EXPECT_EQ(erased, cuff.watch().count(11, 15));

        std::mt19937 random(seed);
        for (const auto& [key, record] : kRecords) {
            SCOPED_TRACE(key);
            const sjson::Value shown = read.at(key);
            std::uint16_t value = 0;
            sjson::Object body = read;
            if (std::string(key) == "AutoStart") {
                value = shown.getBool() ? 0 : 1;
                body[key] = sjson::Value(value == 1);
            } else {
                const std::uint16_t top = std::string(key) == "AutoPause" ? 0xFF : 0xFFFF;
                do {
                    value = static_cast<std::uint16_t>(
                        std::uniform_int_distribution<unsigned>(0, top)(random));
                } while (value == shown.getInt64());
                body[key] = sjson::Value(value);
            }
            cuff.watch().setCustomModes(drawn.store);
            const unsigned settingsBefore = cuff.watch().count(11, 1);
            const auto place = drawn.records.find(record);
            if (place == drawn.records.end()) {
                EXPECT_THROW(cuff.device->saveSettings(body), RefusedInput);
                EXPECT_EQ(settingsBefore, cuff.watch().count(11, 1));
                EXPECT_EQ(drawn.store, cuff.watch().customModes());
                continue;
            }
            ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(body));
            Bytes expected = drawn.store;
            expected[place->second] = static_cast<std::uint8_t>(value);
            expected[place->second + 1] = static_cast<std::uint8_t>(value >> 8);
            EXPECT_EQ(expected, cuff.watch().customModes());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drawn, SkyCuff, ::testing::Range(0u, kBlocks),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             const unsigned first = info.param * kSeedsPerBlock;
                             return "seeds_" + std::to_string(first) + "_to_" +
                                    std::to_string(first + kSeedsPerBlock - 1);
                         });

// A store without a custom mode (empty, or bytes that do not convert, as a restore cut short
// can leave it) still gives the settings: "Audio" alone. A save of "Audio" alone writes the
// settings and leaves the store as it is; a save that also carries values of the mode is
// refused with their names before anything is written. A read the accessory refuses is
// answered with its failure.
TEST(SkyCuff, JsonRoadWithoutACustomMode) {
    struct Case {
        const char* what;
        Bytes store;
        std::uint8_t refused;  // error flags of the store read
        DeviceResult result;
    };
    const Bytes garbage(300, 0xA5);
    const std::vector<Case> cases = {
        {"empty store", {}, 0, DEVICE_RESULT_OK},
        {"store that does not convert", garbage, 0, DEVICE_RESULT_OK},
        {"refused read", garbage, 0x02,
         EndDevice::taskResultToDeviceResult(Task::TASK_RESULT_NOT_SUPPORTED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        cuff.watch().setCustomModes(c.store);
        if (!c.store.empty()) {
            Bytes image = c.store;
            image.resize(10240, 0);
            Parley::Wren::WrenCustomModeConverter converter(cuff.device.get(), "");
            ptree tree;
            ASSERT_FALSE(converter.convertDeviceToTree(image.data(), tree));
        }
        if (c.refused) cuff.watch().setErrorFlags(11, 14, c.refused);

        sjson::Object settings{{"Stale", sjson::Value(1)}};
        EXPECT_EQ(c.result, cuff.device->loadSettings(settings));
        const sjson::Object audio3{{"Audio", sjson::Object{{"Mode", sjson::Value(3)}}}};
        EXPECT_EQ(sjson::Value(audio3), sjson::Value(settings));

        const sjson::Object withModeValues{{"Audio", sjson::Object{{"Mode", sjson::Value(5)}}},
                                           {"AutoLap", sjson::Value(500)},
                                           {"ActivityId", sjson::Value(3)}};
        if (c.result == DEVICE_RESULT_OK) {
            try {
                cuff.device->saveSettings(withModeValues);
                ADD_FAILURE() << "mode values taken without a mode";
            } catch (const RefusedInput& refusal) {
                EXPECT_EQ(
                    std::string("the device holds no custom mode to take ActivityId, AutoLap"),
                    refusal.what());
            }
        } else {
            EXPECT_EQ(c.result, cuff.device->saveSettings(withModeValues));
        }
        EXPECT_EQ(3, cuff.watch().settings()[kTones]);
        EXPECT_EQ(0u, cuff.watch().count(11, 1));
        EXPECT_EQ(std::vector<int>{14}, cuff.storeTraffic());

        const sjson::Object audio5{{"Audio", sjson::Object{{"Mode", sjson::Value(5)}}}};
        EXPECT_EQ(c.result, cuff.device->saveSettings(audio5));
        EXPECT_EQ(5, cuff.watch().settings()[kTones]);
        EXPECT_EQ(c.store, cuff.watch().customModes());
        EXPECT_EQ(std::vector<int>{14}, cuff.storeTraffic());
        if (c.result != DEVICE_RESULT_OK) continue;
        EXPECT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(settings));
        EXPECT_EQ(sjson::Value(audio5), sjson::Value(settings));
    }
}

// Through the shipped row, the mode {Run, autostart on, autopause 2 min, display 1} goes to the
// store in the accessory's layout: a settings element of 42 bytes and the display's template
// as its 2-byte number alone. It reads back with AutoStart on and its display, and a JSON
// read-then-save gives the store back byte for byte.
TEST(SkyCuff, ShippedRowKeepsTheAccessorysLayout) {
    FoundSkyCuff cuff;
    ASSERT_TRUE(cuff.device);
    const Bytes stored = cuff.watch().customModes();
    const auto holds = [&stored](const Bytes& part) {
        return std::search(stored.begin(), stored.end(), part.begin(), part.end()) != stored.end();
    };
    // EXERCISE_MODES_SETTING (0x0102): a 16-byte name and 13 words.
    EXPECT_TRUE(holds({0x02, 0x01, 42, 0x00, 'R', 'u', 'n', 0x00}));
    // EXERCISE_MODES_DISP_SETTING (0x0107): PID_RUNNER_GPS_TEMPLATE_1G_GRAPH (0x0101), no type.
    EXPECT_TRUE(holds({0x07, 0x01, 0x02, 0x00, 0x01, 0x01}));
    EXPECT_FALSE(holds({0x07, 0x01, 0x04, 0x00}));
    // Byte for byte the image the simulated accessory lays out by hand for the same mode.
    EXPECT_EQ(legacysim::SimSkyCuff::customModes({legacysim::SimSkyCuff::firstMode()}), stored);

    sjson::Object settings;
    ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadSettings(settings));
    EXPECT_EQ(sjson::Value(true), settings.at("AutoStart"));
    EXPECT_EQ(sjson::Value(2), settings.at("AutoPause"));
    const ptree mode = cuff.storedModes().get_child("custom_modes.custom_mode");
    EXPECT_EQ(1u, mode.get_child("displays").size());
    EXPECT_EQ(1, mode.get<int>("displays.display.type", 0));
    EXPECT_EQ(11, mode.get<int>("displays.display.row1", 0));

    ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->saveSettings(settings));
    EXPECT_EQ(stored, cuff.watch().customModes());
}

// Erase, write and validate stop at the first refusal, which is mapped and logged.
TEST(SkyCuff, CustomModeStoreFailures) {
    for (int refused : {15, 16, 17}) {
        FoundSkyCuff cuff;
        ASSERT_TRUE(cuff.device);
        cuff.watch().setErrorFlags(11, static_cast<std::uint8_t>(refused), 0x02);
        LogCapture log;
        EXPECT_EQ(EndDevice::taskResultToDeviceResult(Task::TASK_RESULT_NOT_SUPPORTED),
                  cuff.device->saveCustomModesTree(fromXml(kModes)))
            << refused;
        std::vector<int> expected;
        for (int sub = 15; sub <= refused; ++sub) expected.push_back(sub);
        EXPECT_EQ(expected, cuff.storeTraffic()) << refused;
        const char* names[] = {"NspTaskEraseCustomModes", "NspTaskWriteCustomModes",
                               "NspTaskValidateCustomModes"};
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    std::string(names[refused - 15]) + " failed with result"))
            << refused;
    }
}

// Two new logs and one the library has: two files numbered 0 and 1, one skip.
TEST(SkyCuff, LoadDeviceStoresNewLogs) {
    DataFolder data;
    FoundSkyCuff cuff;
    ASSERT_TRUE(cuff.device);
    const std::vector<std::string> times = exercisetest::imageTimes();
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    ptree known;
    known.put("LogTime", times[0]);
    known.put("Filename", "earlier.xml");
    library->addDeviceLog(cuff.device->getDeviceInfoTree(), known);

    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->loadDevice());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_DEBUG, "LogStore: log already in store, skipping"));
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_DEBUG, "LogStore: saving log to"));
    const fs::path root = Vellum::getDataDirectory();
    for (int n : {0, 1}) {
        std::string time = times[n + 1];
        std::replace(time.begin(), time.end(), ':', '_');
        const fs::path file =
            root / ("log-" + std::string(kSerial) + "-" + time + "-" + std::to_string(n) + ".xml");
        ASSERT_TRUE(fs::exists(file)) << file;
        ptree stored;
        boost::property_tree::read_xml(file.string(), stored);
        EXPECT_EQ(times[n + 1], stored.get<std::string>("header.DateTime"));
        EXPECT_FALSE(stored.get_child_optional("header.Ascent"));
    }
    EXPECT_EQ(3u, library->getDeviceLogs(kSerial).size());
}

// A log file that cannot be written ends the load with -4 and a log line, like a failed read:
// nothing escapes to the caller's thread and the logs stored before stay. Blocked by a
// directory in its place, or by a device that takes no bytes.
TEST(SkyCuff, UnwritableLogFileEndsTheLoad) {
    struct Case {
        const char* name;
        int blockedLog;
    };
    for (const Case& c : {Case{"directory", 0}, Case{"full device", 1}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.blockedLog));
        if (std::string(c.name) == "full device" && !fs::exists("/dev/full")) continue;
        DataFolder data;
        FoundSkyCuff cuff;
        ASSERT_TRUE(cuff.device);
        const std::vector<std::string> times = exercisetest::imageTimes();
        const fs::path root = Vellum::getDataDirectory();
        const auto fileOf = [&](int n) {
            std::string time = times[n];
            std::replace(time.begin(), time.end(), ':', '_');
            return root /
                   ("log-" + std::string(kSerial) + "-" + time + "-" + std::to_string(n) + ".xml");
        };
        const fs::path blocked = fileOf(c.blockedLog);
        if (std::string(c.name) == "directory")
            fs::create_directories(blocked / "inside");
        else
            fs::create_symlink("/dev/full", blocked);

        LogCapture log;
        DeviceResult result = DEVICE_RESULT_OK;
        EXPECT_NO_THROW(result = cuff.device->loadDevice());
        EXPECT_EQ(DEVICE_RESULT_ERROR, result);
        EXPECT_TRUE(
            LogCapture::has(LOG_LEVEL_ERROR,
                            "SkyCuffDevice: loadExerciseLogs failed with exception: cannot write "
                            "log file " +
                                blocked.string()));
        for (int n = 0; n < c.blockedLog; ++n) EXPECT_TRUE(fs::is_regular_file(fileOf(n))) << n;
        EXPECT_EQ(static_cast<std::size_t>(c.blockedLog),
                  Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial).size());
    }
}

// A save with neither settings nor custom modes sends nothing.
TEST(SkyCuff, SaveDeviceWithNothingSendsNothing) {
    FoundSkyCuff cuff;
    ASSERT_TRUE(cuff.device);
    const std::size_t before = cuff.watch().requests().size();
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_OK, cuff.device->saveDevice());
    EXPECT_EQ(before, cuff.watch().requests().size());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "SkyCuffDevice: saveDevice: Not saving settings"));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_INFO, "SkyCuffDevice: saveDevice: Not saving exercise settings"));
}

// The ephemeris goes in 11/18 packets, each allowed 30 s, then 11/20 activates it; a failed
// activation is -4 whatever the task reported.
TEST(SkyCuff, UpdateSgee) {
    Bytes sgee(3000);
    for (std::size_t i = 0; i < sgee.size(); ++i) sgee[i] = static_cast<std::uint8_t>(i * 7);
    {
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        LogCapture log;
        ASSERT_EQ(DEVICE_RESULT_OK, cuff.device->updateSgee(sgee.data(), 3000));
        EXPECT_EQ(sgee, cuff.watch().sgee());
        EXPECT_GE(cuff.watch().count(11, 18), 3u);
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "NspTaskWriteSgee: setting timeout 30000"));
        std::vector<int> order;
        for (const auto& request : cuff.watch().requests())
            if (request.id == 11 && (request.subId == 18 || request.subId == 20) &&
                (order.empty() || order.back() != request.subId))
                order.push_back(request.subId);
        EXPECT_EQ((std::vector<int>{18, 20}), order);
    }
    for (bool silent : {true, false}) {
        FoundSkyCuff cuff("");
        ASSERT_TRUE(cuff.device);
        if (silent)
            cuff.watch().setSilent(11, 20);
        else
            cuff.watch().setErrorFlags(11, 20, 0x01);
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_ERROR, cuff.device->updateSgee(sgee.data(), 3000)) << silent;
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                    "SkyCuffDevice::updateSgee: activating sgee failed with"));
    }
}

// Without an NSP host there is no driver.
TEST(SkyCuff, CreateNeedsAnNspHost) {
    LogCapture log;
    DeviceInfoCache cache;
    EXPECT_EQ(nullptr, SkyCuffDevice::create(std::shared_ptr<Parley::ProtocolHost>(), cache));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "SkyCuffDevice::create: Invalid protocol, expected NspHost"));
}
