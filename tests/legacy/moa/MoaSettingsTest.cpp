// The Moa driver's KFL settings against a simulated watch: the settings block as a tree and
// as the service's JSON object, single values by path and the unsynced log count; what the
// computer wrote is decoded by our codec.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/moa/MoaKflTestRig.h"
#include "support/LogCapture.h"

using namespace moakfltest;
using testsupport::LogCapture;

namespace {

sjson::Value json(const std::string& text) {
    sjson::Value value;
    EXPECT_TRUE(sjson::read(text, value)) << text;
    return normalized(value);
}

sjson::Object object(const std::string& text) { return json(text).getObject(); }

sjson::Object objectOf(const sjson::Object& value) {
    return normalized(sjson::Value(value)).getObject();
}

// The settings block of the watch, from JSON of its DeviceSettings.
Bytes settingsBlock(const std::string& deviceSettings) {
    return encodedJson(R"({"kfl":{"DeviceSettings":)" + deviceSettings + "}}");
}

const char* const kWatchSettings = R"({
    "Units": {"Mode": 1, "AirPressure": 2, "Temperature": 1},
    "Personal": {"BirthDay": "1984-06-30", "RavenmarkCredentials": "secret", "Weight": 70},
    "Time": {"GPSTimeKeeping": 0, "DualTimeActive": true},
    "AltiBaro": {"BlendedAltitude": 0},
    "Sports": {"Plans": {"Source": 1}},
    "Status": {"IsRvkSynced": true},
    "Display": {"Contrast": 5},
    "Cuffs": [{"Type": 1, "Id": 7, "Calib": 1.5, "AutoCalib": true},
              {"Type": 2, "Id": 3, "Calib": 1, "AutoCalib": true},
              {"Type": 1, "Id": 8, "Calib": 2, "AutoCalib": false},
              {"Type": 5, "Id": 9, "Calib": 1, "AutoCalib": false}]})";

}  // namespace

// The block loads to kfl.DeviceSettings; Customizations, once seen, stays seen.
TEST(MoaSettings, TreeLoadKeepsCustomizationsFlag) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().setBlob(17, 0,
                        encoded("<kfl><DeviceSettings><Units><Mode>1</Mode></Units>"
                                "<Customizations><Color>3</Color></Customizations>"
                                "</DeviceSettings></kfl>"));
    ptree tree;
    tree.put("kfl.DeviceSettings.Old", "gone");
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflSettings(tree));
    EXPECT_EQ("1", tree.get<std::string>("kfl.DeviceSettings.Units.Mode"));
    EXPECT_FALSE(tree.get_child_optional("kfl.DeviceSettings.Old"));
    EXPECT_TRUE(moa.device().hasKflCustomizations());

    moa.watch().setBlob(17, 0,
                        encoded("<kfl><DeviceSettings><Units><Mode>2</Mode></Units>"
                                "</DeviceSettings></kfl>"));
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflSettings(tree));
    EXPECT_EQ("2", tree.get<std::string>("kfl.DeviceSettings.Units.Mode"));
    EXPECT_TRUE(moa.device().hasKflCustomizations());
}

// A block with the cuff list before other groups (as a block written from JSON is ordered)
// loads whole, and the tree saved back writes every member the watch held.
TEST(MoaSettings, TreeOfABlockWithGroupsAfterTheCuffsSavesBackWhole) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    const Bytes block = settingsBlock(kWatchSettings);
    moa.watch().setBlob(17, 0, block);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadKflSettings(tree));
    EXPECT_EQ("70", tree.get<std::string>("kfl.DeviceSettings.Personal.Weight", ""));
    EXPECT_EQ("5", tree.get<std::string>("kfl.DeviceSettings.Display.Contrast", ""));
    EXPECT_EQ(4u, tree.get_child("kfl.DeviceSettings.Cuffs", ptree()).size());

    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflSettings(tree));
    const auto written = moa.writtenSettingsJson();
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(normalized(decodedJson(block)), written[0]);
}

// The save goes in packets of at most the packet data size: records of at most that less 14
// bytes; an empty Rules goes as Rules with Id 0, a full one unchanged; no settings, no write.
TEST(MoaSettings, TreeSaveInChunks) {
    MoaKflWatch moa("Moa", 2, 4, 12, 64);
    ASSERT_TRUE(moa.found.device);
    struct Row {
        const char* what;
        const char* rules;  // null: no Rules
        const char* written;
    };
    const Row rows[] = {{"empty Rules", "", "0"}, {"Rules with Id", "12", "12"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ptree tree;
        tree.put("kfl.DeviceSettings.Units.Mode", 1);
        tree.put("kfl.DeviceSettings.Personal.BirthDay", "1984-06-30");
        tree.put("kfl.DeviceSettings.Personal.RavenmarkCredentials", "a secret of the user");
        tree.put("kfl.DeviceSettings.Status.Timestamp", "2020-01-02T03:04:05");
        if (*row.rules)
            tree.put("kfl.DeviceSettings.Rules.Id", row.rules);
        else
            tree.put_child("kfl.DeviceSettings.Rules", ptree());
        const std::size_t before = moa.watch().requests().size();
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveKflSettings(tree));
        const auto written = moa.writtenSettings();
        ASSERT_FALSE(written.empty());
        const ptree& last = written.back();
        EXPECT_EQ(row.written, last.get<std::string>("kfl.DeviceSettings.Rules.Id"));
        EXPECT_EQ("a secret of the user",
                  last.get<std::string>("kfl.DeviceSettings.Personal.RavenmarkCredentials"));
        unsigned packets = 0;
        const auto requests = moa.watch().requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].id != 17 || requests[i].subId != 1) continue;
            ++packets;
            EXPECT_LE(requests[i].data.size(), 64u);
        }
        EXPECT_GT(packets, 1u);
    }
    const unsigned writes = moa.watch().count(17, 1);
    ptree none;
    none.put("kfl.WayPoints", "");
    EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveKflSettings(none));
    EXPECT_EQ(writes, moa.watch().count(17, 1));
}

// The synced flags and timestamps: each setter sends exactly its value; the timestamp getters
// ask for the value their setters write.
TEST(MoaSettings, SyncFlagsAndTimestamps) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = moa.device();
    legacysim::SimKflPaths& paths = moa.watch().kflPaths();
    paths.set("kfl.DeviceSettings.Personal.Weight", "70");

    bool synced = true;
    ASSERT_EQ(DEVICE_RESULT_OK, device.setSettingsRvkSyncedStatus(synced));
    ASSERT_EQ(1u, paths.sets().size());
    ptree expected;
    expected.put("kfl.DeviceSettings.Status.IsRvkSynced", "true");
    EXPECT_EQ(expected, paths.sets().back());

    synced = false;
    EXPECT_EQ(DEVICE_RESULT_OK, device.getSettingsRvkSyncedStatus(synced));
    EXPECT_TRUE(synced);
    ASSERT_EQ(DEVICE_RESULT_OK, device.setPoisRvkSyncedStatus(false));
    synced = true;
    EXPECT_EQ(DEVICE_RESULT_OK, device.getPoisRvkSyncedStatus(synced));
    EXPECT_FALSE(synced);

    ASSERT_EQ(DEVICE_RESULT_OK, device.setSettingsSyncTimestamp("2020-01-02T03:04:05"));
    ASSERT_EQ(DEVICE_RESULT_OK, device.setPoisSyncTimestamp("2021-05-06T07:08:09"));
    const std::size_t queried = paths.queries().size();
    std::string timestamp;
    EXPECT_EQ(DEVICE_RESULT_OK, device.getSettingsSyncTimestamp(timestamp));
    EXPECT_EQ("2020-01-02T03:04:05", timestamp);
    EXPECT_EQ(DEVICE_RESULT_OK, device.getPoisSyncTimestamp(timestamp));
    EXPECT_EQ("2021-05-06T07:08:09", timestamp);
    const std::vector<std::string> queries = paths.queries();
    ASSERT_EQ(queried + 2, queries.size());
    EXPECT_EQ(MoaDevice::kRvkSyncTimestampKey, queries[queried]);
    EXPECT_EQ(MoaDevice::kPoisSyncTimestampKey, queries[queried + 1]);
}

// An answer without the value asked for gives -7 and leaves the output alone.
TEST(MoaSettings, UnreadableAnswer) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().kflPaths().set("kfl.DeviceSettings.Personal.Weight", "70");
    LogCapture log;
    bool synced = true;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().getSettingsRvkSyncedStatus(synced));
    EXPECT_TRUE(synced);
    std::string timestamp = "kept";
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().getPoisSyncTimestamp(timestamp));
    EXPECT_EQ("kept", timestamp);
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR, "MoaDevice::getValueFromPath: Exception caught while parsing response"));
}

// The unsynced count: 0 without a second read when the logbook counts no log, the watch's
// count otherwise, 0 when it cannot be read.
TEST(MoaSettings, UnsyncedLogCount) {
    struct Row {
        const char* what;
        const char* count;
        const char* unsynced;  // null: not held
        int expected;
        std::size_t queries;
    };
    const Row rows[] = {{"no logs", "0", "5", 0, 1},
                        {"two unsynced", "3", "2", 2, 2},
                        {"unsynced unreadable", "3", nullptr, 0, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoaKflWatch moa;
        ASSERT_TRUE(moa.found.device);
        legacysim::SimKflPaths& paths = moa.watch().kflPaths();
        paths.set(MoaDevice::kLogCountKey, row.count);
        if (row.unsynced) paths.set(MoaDevice::kUnSyncedLogCountKey, row.unsynced);
        EXPECT_EQ(row.expected, moa.device().getLogBookInfoUnSyncedRvkLogCount());
        EXPECT_EQ(row.queries, paths.queries().size());
        EXPECT_EQ(row.expected != 0, moa.device().hasNewLogs());
    }
}

// The service's object: BirthYear from BirthDay, inverted flags, the cuffs by kind, no hidden
// member; the credentials never reach it.
TEST(MoaSettings, JsonLoad) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().setBlob(17, 0, settingsBlock(kWatchSettings));
    sjson::Object settings = object(R"({"Stale": 1})");
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadSettings(settings));
    EXPECT_EQ(object(R"({
        "Units": {"Mode": 1, "AirPressure": 2, "Temperature": 1},
        "Personal": {"BirthYear": 1984, "Weight": 70},
        "Time": {"GPSTimeKeeping": true},
        "AltiBaro": {"BlendedAltitude": true},
        "Display": {},
        "BikeCuffs": [{"Id": 7, "CalibrationCoeff": 1.5, "AutoCalibration": true},
                      {"Id": 8, "CalibrationCoeff": 2.0, "AutoCalibration": false}],
        "PowerCuff": {"AutoCalibration": false}})"),
              objectOf(settings));
    const sjson::Value& coefficient =
        settings.at("BikeCuffs").getArray()[1].getObject().at("CalibrationCoeff");
    EXPECT_EQ(sjson::Value::Type::Real, coefficient.type());
}

TEST(MoaSettings, JsonLoadGpsTimeKeepingAndCuffs) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    for (const int value : {0, 1, 2}) {
        moa.watch().setBlob(
            17, 0,
            settingsBlock(
                R"({"Personal": {"BirthDay": "2000-01-01"}, "Time": {"GPSTimeKeeping": )" +
                std::to_string(value) + R"(}, "Cuffs": [{"Type": 2, "Id": 1}]})"));
        sjson::Object settings;
        ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadSettings(settings)) << value;
        EXPECT_EQ(value == 0, settings.at("Time").getObject().at("GPSTimeKeeping").getBool());
        EXPECT_EQ(0u, settings.count("BikeCuffs"));
        EXPECT_EQ(0u, settings.count("PowerCuff"));
    }
    // A cuff without its Type cannot be read: -7, the caller's object untouched.
    moa.watch().setBlob(17, 0, settingsBlock(R"({"Personal": {"BirthDay": "2000-01-01"},
                                          "Time": {"GPSTimeKeeping": 0}, "Cuffs": [{"Id": 1}]})"));
    sjson::Object settings = object(R"({"Kept": true})");
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().loadSettings(settings));
    EXPECT_EQ(object(R"({"Kept": true})"), settings);
}

// A cuff list whose entries are no objects cannot be read: -7.
TEST(MoaSettings, JsonLoadCuffThatIsNoObject) {
    const Bytes blob =
        MessageBuilder("0113")
            .descriptor(1, {"<PTH>kfl.DeviceSettings.Personal.BirthDay", "<FRM>utf8"})
            .descriptor(2, {"<PTH>kfl.DeviceSettings.Time.GPSTimeKeeping", "<FRM>uint8"})
            .descriptor(3, {"<PTH>kfl.DeviceSettings.Cuffs[Cuff"})
            .descriptor(4, {"<PTH>]"})
            .descriptor(5, {"<PTH>,"})
            .descriptor(6, {"<PTH>Cuff", "<FRM>uint8"})
            .bytes();
    MoaKflWatch moa("Moa", 2, 4, 12, 1024, blob);
    ASSERT_TRUE(moa.found.device);
    BKFL::KflParser parser;
    parser.decode(blob.data(), blob.size());
    const std::size_t size = parser.encodeJson(
        R"({"kfl": {"DeviceSettings": {"Personal": {"BirthDay": "2000-01-01"},
                    "Time": {"GPSTimeKeeping": 0}, "Cuffs": [5]}}})",
        0);
    const Bytes block(parser.data().begin(), parser.data().begin() + size);
    ASSERT_EQ(
        R"({"kfl":{"DeviceSettings":{"Cuffs":[5],"Personal":{"BirthDay":"2000-01-01"},"Time":{"GPSTimeKeeping":0}}}})",
        sjson::write(parser.decodeToJson(block.data(), block.size(), true)));
    moa.watch().setBlob(17, 0, block);
    sjson::Object settings;
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, moa.device().loadSettings(settings));
    EXPECT_TRUE(settings.empty());
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::loadSettings: Failed to decode to Json"));
}

// A Bunting shows no AltiBaro and no pressure and temperature units.
TEST(MoaSettings, JsonLoadBunting) {
    MoaKflWatch moa("Bunting");
    ASSERT_TRUE(moa.found.device);
    moa.watch().setBlob(17, 0, settingsBlock(kWatchSettings));
    sjson::Object settings;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().loadSettings(settings));
    EXPECT_EQ(0u, settings.count("AltiBaro"));
    EXPECT_EQ(object(R"({"Mode": 1})"), objectOf(settings.at("Units").getObject()));
}

// Units.Mode goes alone first; BirthYear goes as the watch's BirthDay when that is of the same
// year, else as yyyy-01-01; flags inverted back, a hidden member sent back passes through,
// Sports is always the watch's own plans.
TEST(MoaSettings, JsonSave) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().setBlob(17, 0, settingsBlock(kWatchSettings));
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveSettings(object(R"({
        "Units": {"Mode": 1, "AirPressure": 2},
        "Personal": {"BirthYear": 1984, "RavenmarkCredentials": "secret"},
        "Time": {"GPSTimeKeeping": true},
        "AltiBaro": {"BlendedAltitude": false},
        "Sports": {"Plans": {"Source": 3}}})")));
    const auto written = moa.writtenSettingsJson();
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Units": {"Mode": 1}}}})"), written[0]);
    EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {
        "Units": {"AirPressure": 2},
        "Personal": {"BirthDay": "1984-06-30", "RavenmarkCredentials": "secret"},
        "Time": {"GPSTimeKeeping": 0},
        "AltiBaro": {"BlendedAltitude": 1},
        "Sports": {"Plans": {"Source": 0}}}}})"),
              written[1]);

    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveSettings(sjson::Object()));
    const auto again = moa.writtenSettingsJson();
    ASSERT_EQ(3u, again.size());
    EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Sports": {"Plans": {"Source": 0}}}}})"),
              again[2]);

    ASSERT_EQ(DEVICE_RESULT_OK,
              moa.device().saveSettings(object(R"({"Personal": {"BirthYear": 1990}})")));
    EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Personal": {"BirthDay": "1990-01-01"},
        "Sports": {"Plans": {"Source": 0}}}}})"),
              moa.writtenSettingsJson().back());
    for (int level = LOG_LEVEL_TRACE; level <= LOG_LEVEL_ERROR; ++level)
        EXPECT_EQ(0u, LogCapture::count(static_cast<LogLevel>(level), "secret"));
}

// A birth day the watch cannot give (an empty block, one that does not decode, a refused
// read) does not stop the save: the year goes as its first day, after the units mode.
TEST(MoaSettings, JsonSaveOfTheYearWithoutTheWatchsDay) {
    struct Case {
        const char* what;
        Bytes block;
        std::uint8_t refused;  // error flags of the settings read
    };
    const std::vector<Case> cases = {
        {"empty block", {}, 0},
        {"block that does not decode", Bytes(40, 0xEE), 0},
        {"refused read", settingsBlock(kWatchSettings), 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MoaKflWatch moa;
        ASSERT_TRUE(moa.found.device);
        moa.watch().setBlob(17, 0, c.block);
        if (c.refused) moa.watch().setErrorFlags(17, 0, c.refused);
        EXPECT_EQ(DEVICE_RESULT_OK, moa.device().saveSettings(object(
                                        R"({"Units": {"Mode": 1}, "Personal": {"BirthYear": 1984}})")));
        const auto written = moa.writtenSettingsJson();
        ASSERT_EQ(2u, written.size());
        EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Units": {"Mode": 1}}}})"), written[0]);
        EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Personal": {"BirthDay": "1984-01-01"},
            "Sports": {"Plans": {"Source": 0}}}}})"),
                  written[1]);
    }
}

// Cuff calibrations merge into the watch's cuff list: an Id updates its bike cuff, Id 0 and
// entries without one are passed over, an integer coefficient goes as a real; an unknown Id
// fails with -11 after the units mode went.
TEST(MoaSettings, JsonSaveCuffs) {
    MoaKflWatch moa;
    ASSERT_TRUE(moa.found.device);
    moa.watch().setBlob(17, 0, settingsBlock(kWatchSettings));
    ASSERT_EQ(DEVICE_RESULT_OK, moa.device().saveSettings(object(R"({
        "BikeCuffs": [{"Id": 8, "CalibrationCoeff": 2.5, "AutoCalibration": true},
                      {"Id": 0, "CalibrationCoeff": 9.0}, {"CalibrationCoeff": 9.0}, 4],
        "PowerCuff": {"AutoCalibration": true, "CalibrationCoeff": 2}})")));
    auto written = moa.writtenSettingsJson();
    ASSERT_EQ(1u, written.size());
    const sjson::Object& ds =
        written[0].getObject().at("kfl").getObject().at("DeviceSettings").getObject();
    EXPECT_EQ(sjson::Value::Type::Real,
              ds.at("Cuffs").getArray()[3].getObject().at("Calib").type());
    EXPECT_EQ(json(R"([{"Type": 1, "Id": 7, "Calib": 1.5, "AutoCalib": true},
                      {"Type": 2, "Id": 3, "Calib": 1.0, "AutoCalib": true},
                      {"Type": 1, "Id": 8, "Calib": 2.5, "AutoCalib": true},
                      {"Type": 5, "Id": 9, "Calib": 2.0, "AutoCalib": true}])"),
              ds.at("Cuffs"));

    LogCapture log;
    EXPECT_EQ(
        DEVICE_RESULT_INVALID_INPUT,
        moa.device().saveSettings(object(R"({"Units": {"Mode": 0}, "BikeCuffs": [{"Id": 99}]})")));
    written = moa.writtenSettingsJson();
    ASSERT_EQ(2u, written.size());
    EXPECT_EQ(json(R"({"kfl": {"DeviceSettings": {"Units": {"Mode": 0}}}})"), written[1]);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "MoaDevice::updateBikeCuffs: No matching bike cuff found"));
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              moa.device().saveSettings(object(R"({"BikeCuffs": {"Id": 7}})")));
}
