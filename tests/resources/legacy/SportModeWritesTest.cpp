#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeGroupWrites.h"
#include "resources/legacy/SportModeSettingsWrites.h"

#include "legacy/device/base/DeviceResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vellum {
namespace {

using Object = ltjson::Json::object;
using Array = ltjson::Json::array;
using namespace SportModes;

const char* const kSerial = "S1";
const std::uint32_t kNow = 1700000000;

ltjson::Json parse(const std::string& text) {
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_EQ(error, "") << text;
    return value;
}

// One watch held in memory: its model, its document and what was saved to it.
class FakeWatch : public SportModeAccess {
public:
    bool findWatch(const std::string& serial, Watch& watch) override {
        if (!connected || serial != kSerial) return false;
        watch.limits = SportModeLimits::forModel(model);
        watch.utf8 = utf8;
        return true;
    }
    int getModes(const std::string&, ltjson::Json& read) override {
        ++reads;
        if (readResult != DEVICE_RESULT_OK) return readResult;
        read = document;
        return DEVICE_RESULT_OK;
    }
    KDX::Response save(const std::string&, const ltjson::Json& written) override {
        saved.push_back(written);
        if (saveAnswer.status() == KDX::OK) document = written;
        return saveAnswer;
    }
    std::uint32_t now() const override { return kNow; }

    std::string model = "Moa";
    bool utf8 = true;
    bool connected = true;
    int readResult = DEVICE_RESULT_OK;
    KDX::Response saveAnswer{KDX::OK, {}, {}, {}};
    int reads = 0;
    std::vector<ltjson::Json> saved;
    // Modes 1 to 3; group 1 is mode 1, group 2 the multisport of modes 2 and 3.
    ltjson::Json document = parse(R"({
        "CustomModes": [
            {"CustomModeID": 1, "ActivityID": 3, "Name": "Run", "SettingsTimestamp": 11,
             "DisplaysTimestamp": 12, "Displays": [], "AutoLap": 1000},
            {"CustomModeID": 2, "ActivityID": 5, "Name": "Bike", "SettingsTimestamp": 21,
             "DisplaysTimestamp": null, "Displays": []},
            {"CustomModeID": 3, "ActivityID": 6, "Name": "Swim", "Displays": []}],
        "CustomModeGroups": [
            {"ID": 1, "ActivityID": 3, "Name": "Run", "CustomModeIDs": [1], "Timestamp": 10,
             "Sport": 7},
            {"ID": 2, "ActivityID": 80, "Name": "Duo", "CustomModeIDs": [2, 3], "Timestamp": 20}]
    })");
};

std::string reasonOf(const KDX::Response& answer) { return answer.errorText(); }

ltjson::Json groupBody(const std::string& name, const Array& modes) {
    return Object{{"ActivityID", 3}, {"Name", name}, {"CustomModeIDs", modes}};
}

const ltjson::Json& group(const ltjson::Json& document, std::size_t index) {
    return document["CustomModeGroups"][index];
}

struct Refusal {
    const char* what;
    const char* model;
    bool utf8;
    const char* method;
    unsigned id;
    ltjson::Json body;
    KDX::Status status;
    std::string reason;
};

KDX::Response call(FakeWatch& watch, const Refusal& refusal) {
    const std::string method = refusal.method;
    if (method == "POST") return postGroup(watch, kSerial, refusal.id, refusal.body);
    if (method == "PUT") return putGroup(watch, kSerial, refusal.id, refusal.body);
    if (method == "DEL") return delGroup(watch, kSerial, refusal.id);
    if (method == "SETTINGS") return putSettings(watch, kSerial, refusal.id, refusal.body);
    return putDisplays(watch, kSerial, refusal.id, refusal.body);
}

void expectRefusals(const std::vector<Refusal>& cases,
                    void (*prepare)(FakeWatch&, const Refusal&) = nullptr) {
    for (const auto& refusal : cases) {
        FakeWatch watch;
        watch.model = refusal.model;
        watch.utf8 = refusal.utf8;
        if (prepare) prepare(watch, refusal);
        const KDX::Response answer = call(watch, refusal);
        EXPECT_EQ(answer.status(), refusal.status) << refusal.what;
        EXPECT_EQ(reasonOf(answer), refusal.reason) << refusal.what;
        EXPECT_TRUE(watch.saved.empty()) << refusal.what;
    }
}

TEST(SportModeGroupWrites, RequestsOutsideTheModelsLimitsAreRefusedWithoutAWrite) {
    const std::string sixteen(16, 'a');
    const Array seven = {1, 1, 1, 1, 1, 1, 1};
    const std::vector<Refusal> cases = {
        {"empty envelope", "Moa", true, "POST", 5, parse(R"({"Settings":{"CustomModeGroups":[]}})"),
         KDX::BAD_REQUEST, "Missing mandatory field (ActivityID, Name or CustomModeIDs)"},
        {"no modes", "Moa", true, "POST", 5, Object{{"ActivityID", 3}, {"Name", "A"}},
         KDX::BAD_REQUEST, "Missing mandatory field (ActivityID, Name or CustomModeIDs)"},
        {"two groups", "Moa", true, "POST", 5,
         Object{{"Settings",
                 Object{{"CustomModeGroups", Array{groupBody("A", {1}), groupBody("B", {1})}}}}},
         KDX::BAD_REQUEST, "Invalid contract"},
        {"two groups on PUT", "Moa", true, "PUT", 1,
         Object{{"Settings", Object{{"CustomModeGroups", Array{Object{}, Object{}}}}}},
         KDX::BAD_REQUEST, "Invalid contract"},
        {"existing id", "Moa", true, "POST", 1, groupBody("A", {1}), KDX::BAD_REQUEST,
         "Custom mode group 1 already exists"},
        {"missing mode", "Moa", true, "POST", 5, groupBody("A", {1, 9}), KDX::BAD_REQUEST,
         "Custom mode 9 does not exist"},
        {"multisport on Wren", "Wren", true, "POST", 5, groupBody("A", {1, 2}), KDX::BAD_REQUEST,
         "Device does not support multisports"},
        {"multisport on Egret", "Egret", true, "POST", 5, groupBody("A", {1, 2}), KDX::BAD_REQUEST,
         "Device does not support multisports"},
        {"multisport PUT on Petrel", "Petrel", true, "PUT", 1,
         Object{{"CustomModeIDs", Array{1, 2}}}, KDX::BAD_REQUEST,
         "Device does not support multisports"},
        {"seven modes", "Moa", true, "POST", 5, groupBody("A", seven), KDX::BAD_REQUEST,
         "Too many modes in one sport (max 6)"},
        {"no mode", "Moa", true, "POST", 5, groupBody("A", {}), KDX::BAD_REQUEST,
         "Group must have at least one custom mode"},
        {"modes not a list", "Moa", true, "PUT", 1, Object{{"CustomModeIDs", 1}}, KDX::BAD_REQUEST,
         "Invalid CustomModeIDs-field content"},
        {"other id", "Moa", true, "POST", 5,
         Object{{"ID", 4}, {"ActivityID", 3}, {"Name", "A"}, {"CustomModeIDs", Array{1}}},
         KDX::BAD_REQUEST, "Group id conflict"},
        {"other id on PUT", "Moa", true, "PUT", 1, Object{{"ID", 2}}, KDX::BAD_REQUEST,
         "Group id conflict"},
        {"17 bytes on Wren", "Wren", false, "POST", 5, groupBody(sixteen + "b", {1}),
         KDX::BAD_REQUEST, "Name too long (max 16 bytes)"},
        {"64 bytes on Moa", "Moa", true, "PUT", 1, Object{{"Name", std::string(64, 'm')}},
         KDX::BAD_REQUEST, "Name too long (max 63 bytes)"},
        {"third multisport", "Moa", true, "POST", 5, groupBody("A", {1, 3}), KDX::BAD_REQUEST,
         "Already max amount of multisports (max 2)"},
        {"PUT of a missing group", "Moa", true, "PUT", 7, Object{{"Name", "A"}}, KDX::BAD_REQUEST,
         "Not allowed to PUT a group that does not exist yet"},
        {"PUT naming a missing mode", "Moa", true, "PUT", 1, Object{{"CustomModeIDs", Array{1, 8}}},
         KDX::BAD_REQUEST, "Custom mode (8) does not exist"},
        {"PUT making a third multisport", "Moa", true, "PUT", 1,
         Object{{"CustomModeIDs", Array{1, 2}}}, KDX::BAD_REQUEST,
         "Already max amount of multisports (max 2)"},
        {"DEL of a missing group", "Moa", true, "DEL", 7, nullptr, KDX::BAD_REQUEST,
         "Group 7 does not exist"},
    };
    // A second multisport is there for the cases that reach the multisport limit.
    expectRefusals(cases, [](FakeWatch& watch, const Refusal& refusal) {
        if (std::string(refusal.what).find("multisport") == std::string::npos) return;
        Array groups = watch.document["CustomModeGroups"].array_items();
        groups.push_back(parse(R"({"ID": 3, "CustomModeIDs": [3, 2]})"));
        watch.document =
            Object{{"CustomModes", watch.document["CustomModes"]}, {"CustomModeGroups", groups}};
    });
}

TEST(SportModeGroupWrites, TheGroupLimitTheWatchAndItsReadsAnswerFirst) {
    FakeWatch full;
    full.model = "Egret";
    Array groups;
    for (unsigned id = 1; id <= 5; ++id)
        groups.push_back(Object{{"ID", id}, {"CustomModeIDs", Array{1}}});
    full.document =
        Object{{"CustomModes", full.document["CustomModes"]}, {"CustomModeGroups", groups}};
    KDX::Response answer = postGroup(full, kSerial, 6, groupBody("A", {1}));
    EXPECT_EQ(answer.status(), KDX::BAD_REQUEST);
    EXPECT_EQ(reasonOf(answer), "Already max number of sport modes (5)");

    FakeWatch gone;
    gone.connected = false;
    answer = postGroup(gone, kSerial, 5, groupBody("A", {1}));
    EXPECT_EQ(answer.status(), KDX::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(reasonOf(answer), "Device not found");
    EXPECT_EQ(gone.reads, 0);

    FakeWatch lost;
    lost.readResult = DEVICE_RESULT_DEVICE_LOST;
    for (const auto& answered :
         {postGroup(lost, kSerial, 5, groupBody("A", {1})), putGroup(lost, kSerial, 1, Object{}),
          delGroup(lost, kSerial, 1)}) {
        EXPECT_EQ(answered.status(), KDX::BAD_GATEWAY);
        EXPECT_EQ(reasonOf(answered),
                  "Failed to get sport modes from device. Connection failure - device lost");
    }
    EXPECT_TRUE(lost.saved.empty());

    // A refused save is the answer, unchanged.
    FakeWatch refusing;
    refusing.saveAnswer = KDX::Response::makeError(KDX::BAD_GATEWAY, "Failed to put");
    answer = putGroup(refusing, kSerial, 1, Object{});
    EXPECT_EQ(answer.status(), KDX::BAD_GATEWAY);
    EXPECT_EQ(reasonOf(answer), "Failed to put");
}

TEST(SportModeGroupWrites, NamesAreCountedInTheBytesTheWatchStores) {
    const std::string umlauts16 = [] {
        std::string text;
        for (int i = 0; i < 16; ++i) text += "\xC3\xA4";
        return text;
    }();
    struct Case {
        const char* model;
        bool utf8;
        std::string name;
        bool passes;
    } cases[] = {
        {"Wren", true, std::string(16, 'a'), true},
        {"Wren", true, std::string(17, 'a'), false},
        // Without UTF-8 each letter is one byte of ISO-8859-1.
        {"Wren", false, umlauts16, true},
        {"Wren", false, umlauts16 + "a", false},
        {"Grebe", true, umlauts16, false},
        {"Moa", true, std::string(63, 'a'), true},
        {"Moa", true, std::string(64, 'a'), false},
    };
    for (const auto& c : cases) {
        std::string error;
        const Members group = {{"Name", c.name}};
        EXPECT_EQ(validateGroup(c.utf8, group, 5, SportModeLimits::forModel(c.model).nameBytes,
                                true, error),
                  c.passes)
            << c.model << " " << c.name.size();
        FakeWatch watch;
        watch.model = c.model;
        watch.utf8 = c.utf8;
        const KDX::Response answer = postGroup(watch, kSerial, 5, groupBody(c.name, {1}));
        EXPECT_EQ(answer.status(), c.passes ? KDX::OK : KDX::BAD_REQUEST) << reasonOf(answer);
    }
}

TEST(SportModeGroupWrites, APostAppendsTheGroupAndAnswersItsModesTimestamps) {
    FakeWatch watch;
    const ltjson::Json body =
        Object{{"Settings", Object{{"CustomModeGroups", Array{Object{{"ID", 5},
                                                                     {"ActivityID", 3},
                                                                     {"Name", "Tri"},
                                                                     {"CustomModeIDs", Array{2, 3}},
                                                                     {"Timestamp", 1},
                                                                     {"Color", "red"}}}}}}};
    // Modes 2 and 3 are also a multisport of group 2: one is below the limit.
    const KDX::Response answer = postGroup(watch, kSerial, 5, body);
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    EXPECT_EQ(parse(answer.message()), parse(R"({"Group": {"ID": 5, "Timestamp": 1700000000},
                        "Modes": [{"ID": 2, "Timestamps": {"Settings": 21, "Displays": null}},
                                  {"ID": 3, "Timestamps": {"Settings": null,
                                                           "Displays": null}}]})"));
    ASSERT_EQ(watch.saved.size(), 1u);
    const ltjson::Json& saved = watch.saved.front();
    EXPECT_EQ(saved["CustomModes"], FakeWatch().document["CustomModes"]);
    ASSERT_EQ(saved["CustomModeGroups"].array_items().size(), 3u);
    const ltjson::Json& added = group(saved, 2);
    EXPECT_EQ(added["ID"].uint_value(), 5u);
    EXPECT_EQ(added["Timestamp"].uint_value(), kNow);
    EXPECT_EQ(added["Name"].string_value(), "Tri");
    EXPECT_EQ(added["Color"].string_value(), "red");
    EXPECT_EQ(added["CustomModeIDs"], ltjson::Json(Array{2, 3}));
}

TEST(SportModeGroupWrites, APutMergesIntoTheGroupInItsPlaceAndAnswersNow) {
    FakeWatch watch;
    KDX::Response answer = putGroup(watch, kSerial, 1, Object{{"Name", "Jog"}, {"ID", 1}});
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    EXPECT_EQ(parse(answer.message()), ltjson::Json(kNow));
    const ltjson::Json changed = group(watch.saved.back(), 0);
    EXPECT_EQ(changed["Name"].string_value(), "Jog");
    EXPECT_EQ(changed["Sport"].int_value(), 7);
    EXPECT_EQ(changed["CustomModeIDs"], ltjson::Json(Array{1}));
    EXPECT_EQ(changed["Timestamp"].uint_value(), kNow);
    EXPECT_EQ(group(watch.saved.back(), 1), group(FakeWatch().document, 1));

    // An empty envelope changes only the timestamp.
    FakeWatch empty;
    answer = putGroup(empty, kSerial, 2, parse(R"({"Settings":{"CustomModeGroups":[]}})"));
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    Object expected = group(FakeWatch().document, 1).object_items();
    expected.back().second = kNow;
    EXPECT_EQ(group(empty.saved.back(), 1), ltjson::Json(expected));

    // With two multisports a PUT may keep one of them a multisport.
    FakeWatch two;
    Array groups = two.document["CustomModeGroups"].array_items();
    groups.push_back(parse(R"({"ID": 3, "CustomModeIDs": [3, 2]})"));
    two.document =
        Object{{"CustomModes", two.document["CustomModes"]}, {"CustomModeGroups", groups}};
    answer = putGroup(two, kSerial, 3, Object{{"CustomModeIDs", Array{1, 2}}});
    EXPECT_EQ(answer.status(), KDX::OK) << reasonOf(answer);

    // An "ID" that is no number does not take the group's id away.
    FakeWatch typed;
    answer = putGroup(typed, kSerial, 2, Object{{"ID", "2"}});
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    EXPECT_EQ(group(typed.saved.back(), 1)["ID"], ltjson::Json(2));
}

TEST(SportModeGroupWrites, ADeleteTakesOnlyTheModesNoOtherGroupNames) {
    FakeWatch watch;
    Array groups = watch.document["CustomModeGroups"].array_items();
    groups.push_back(parse(R"({"ID": 3, "CustomModeIDs": [3]})"));
    watch.document =
        Object{{"CustomModes", watch.document["CustomModes"]}, {"CustomModeGroups", groups}};

    // Group 2 names modes 2 and 3; group 3 also names mode 3, which stays.
    KDX::Response answer = delGroup(watch, kSerial, 2);
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    EXPECT_EQ(answer.message(), "");
    std::vector<std::int64_t> modes, left;
    for (const auto& mode : watch.document["CustomModes"].array_items())
        modes.push_back(mode["CustomModeID"].int_value());
    for (const auto& kept : watch.document["CustomModeGroups"].array_items())
        left.push_back(kept["ID"].int_value());
    EXPECT_EQ(modes, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(left, (std::vector<std::int64_t>{1, 3}));

    // Then the last but one, and the last one is refused.
    ASSERT_EQ(delGroup(watch, kSerial, 1).status(), KDX::OK);
    EXPECT_EQ(watch.document["CustomModes"].array_items().size(), 1u);
    const std::size_t saves = watch.saved.size();
    answer = delGroup(watch, kSerial, 3);
    EXPECT_EQ(answer.status(), KDX::FORBIDDEN);
    EXPECT_EQ(reasonOf(answer), "Not allowed to delete the last sport mode");
    EXPECT_EQ(watch.saved.size(), saves);
}

ltjson::Json app(int activity, const std::string& name) {
    return Object{{"ActivityID", activity}, {"Name", name}, {"Binary", Array{1, 2, 3}}};
}

ltjson::Json field(const std::string& id, const ltjson::Json& shown = nullptr) {
    Object made{{"ID", id}};
    if (shown.type() != ltjson::Json::NUL) made.emplace_back("KelvorApp", shown);
    return made;
}

ltjson::Json display(const Array& fields) { return Object{{"Fields", fields}}; }

TEST(SportModeSettingsWrites, SettingsAndDisplaysOutsideTheLimitsAreRefusedWithoutAWrite) {
    const Array six = {Object{}, Object{}, Object{}, Object{}, Object{}, Object{}};
    Array fiveDisplays;
    for (int i = 0; i < 5; ++i) fiveDisplays.push_back(display({field("Top")}));
    const std::vector<Refusal> cases = {
        {"two modes", "Moa", true, "SETTINGS", 1,
         parse(R"({"Settings":{"CustomModes":[{"Name":"A"},{"Name":"B"}]}})"), KDX::BAD_REQUEST,
         "Invalid contract"},
        {"long name", "Wren", true, "SETTINGS", 1, Object{{"Name", std::string(17, 'a')}},
         KDX::BAD_REQUEST, "Name too long (max 16 bytes)"},
        {"other id", "Moa", true, "SETTINGS", 1, Object{{"CustomModeID", 2}}, KDX::BAD_REQUEST,
         "Mode id conflict"},
        {"displays among settings", "Moa", true, "SETTINGS", 1, Object{{"Displays", Array{}}},
         KDX::BAD_REQUEST, "Displays not allowed among settings"},
        {"new mode without name", "Moa", true, "SETTINGS", 9, Object{{"ActivityID", 3}},
         KDX::BAD_REQUEST, "Missing mandatory field (ActivityID or Name)"},
        {"new mode without activity", "Moa", true, "SETTINGS", 9, Object{{"Name", "A"}},
         KDX::BAD_REQUEST, "Missing mandatory field (ActivityID or Name)"},
        {"displays not a list", "Moa", true, "DISPLAYS", 1, Object{{"Fields", Array{}}},
         KDX::BAD_REQUEST, "Invalid contract"},
        {"envelope displays not a list", "Moa", true, "DISPLAYS", 1,
         parse(R"({"Settings":{"CustomModes":[{"Displays":{}}]}})"), KDX::BAD_REQUEST,
         "Invalid contract"},
        {"five displays on Egret", "Egret", true, "DISPLAYS", 1, fiveDisplays, KDX::BAD_REQUEST,
         "Too many displays (max 4)"},
        {"nine displays", "Moa", true, "DISPLAYS", 1, Array(9, display({field("Top")})),
         KDX::BAD_REQUEST, "Too many displays (max 8)"},
        {"four fields", "Moa", true, "DISPLAYS", 1,
         Array{display({field("Top"), field("Center"), field("Bottom"), field("Top")})},
         KDX::BAD_REQUEST, "Too many fields in display (max 3)"},
        {"field id not text", "Moa", true, "DISPLAYS", 1, Array{display({Object{{"ID", 1}}})},
         KDX::BAD_REQUEST, "Invalid field ID"},
        {"items in Center", "Moa", true, "DISPLAYS", 1,
         Array{display({Object{{"ID", "Center"}, {"Fields", Array{}}}})}, KDX::BAD_REQUEST,
         "Only Bottom field may contain Fields-element"},
        {"items not a list", "Moa", true, "DISPLAYS", 1,
         Array{display({Object{{"ID", "Bottom"}, {"Fields", 1}}})}, KDX::BAD_REQUEST,
         "Fields-field not an array"},
        {"six items", "Moa", true, "DISPLAYS", 1,
         Array{display({Object{{"ID", "Bottom"}, {"Fields", six}}})}, KDX::BAD_REQUEST,
         "Too many items in Fields-array (max 5)"},
        {"two apps on Wren", "Wren", true, "DISPLAYS", 1,
         Array{display({field("Top", app(1, "A")), field("Center", app(1, "B"))})},
         KDX::BAD_REQUEST, "Too many Kelvor apps (max 1 requested 2)"},
        {"six apps on Moa in the items", "Moa", true, "DISPLAYS", 1,
         Array{display(
             {Object{{"ID", "Bottom"},
                     {"KelvorApp", app(1, "F")},
                     {"Fields",
                      Array{Object{{"KelvorApp", app(1, "A")}}, Object{{"KelvorApp", app(1, "B")}},
                            Object{{"KelvorApp", app(1, "C")}}, Object{{"KelvorApp", app(1, "D")}},
                            Object{{"KelvorApp", app(1, "E")}}}}}})},
         KDX::BAD_REQUEST, "Too many Kelvor apps (max 5 requested 6)"},
        {"app on an unknown model", "Heron", true, "DISPLAYS", 1,
         Array{display({field("Top", app(1, "A"))})}, KDX::BAD_REQUEST,
         "Kelvor apps not supported by the device"},
        {"app not an object", "Moa", true, "DISPLAYS", 1, Array{display({field("Top", 5)})},
         KDX::BAD_REQUEST, "Invalid KelvorApp field type"},
        {"app activity not a number", "Moa", true, "DISPLAYS", 1,
         Array{display({field("Top", Object{{"ActivityID", "x"}, {"Binary", Array{}}})})},
         KDX::BAD_REQUEST, "Invalid ActivityID field type"},
        {"app name not text", "Moa", true, "DISPLAYS", 1,
         Array{display({field("Top", Object{{"Name", 1}, {"Binary", Array{}}})})}, KDX::BAD_REQUEST,
         "Invalid Name field type"},
        {"app without binary", "Moa", true, "DISPLAYS", 1,
         Array{display({field("Top", Object{{"Name", "A"}})})}, KDX::BAD_REQUEST,
         "Missing Binary field"},
        {"app binary not a list", "Moa", true, "DISPLAYS", 1,
         Array{display({field("Top", Object{{"Binary", "00"}})})}, KDX::BAD_REQUEST,
         "Invalid Binary field type"},
    };
    expectRefusals(cases);

    // The mode limit answers before the mandatory fields.
    FakeWatch egret;
    egret.model = "Egret";
    Array modes;
    for (unsigned id = 1; id <= 5; ++id) modes.push_back(Object{{"CustomModeID", id}});
    egret.document = Object{{"CustomModes", modes}, {"CustomModeGroups", Array{}}};
    KDX::Response answer = putSettings(egret, kSerial, 6, Object{});
    EXPECT_EQ(answer.status(), KDX::BAD_REQUEST);
    EXPECT_EQ(reasonOf(answer), "Already maximum amount of custom modes (max 5)");

    FakeWatch gone;
    gone.connected = false;
    for (const auto& answered :
         {putSettings(gone, kSerial, 1, Object{}), putDisplays(gone, kSerial, 1, Array{})}) {
        EXPECT_EQ(answered.status(), KDX::INTERNAL_SERVER_ERROR);
        EXPECT_EQ(reasonOf(answered), "Device not found");
    }
    FakeWatch lost;
    lost.readResult = DEVICE_RESULT_NOT_VALID_DATA;
    answer = putDisplays(lost, kSerial, 1, Array{});
    EXPECT_EQ(answer.status(), KDX::INTERNAL_SERVER_ERROR);
    EXPECT_EQ(reasonOf(answer),
              "Failed to get sport modes from device. Invalid data from the device");
}

TEST(SportModeSettingsWrites, SettingsMergeIntoTheModeOrMakeANewOne) {
    FakeWatch watch;
    // The envelope of one mode; a body timestamp never survives.
    KDX::Response answer =
        putSettings(watch, kSerial, 1,
                    parse(R"({"Settings":{"CustomModes":[{"Name":"Tempo","SettingsTimestamp":5,
                                               "CustomModeID":1}]}})"));
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    EXPECT_EQ(parse(answer.message()), ltjson::Json(kNow));
    const ltjson::Json changed = watch.document["CustomModes"][0];
    EXPECT_EQ(changed["Name"].string_value(), "Tempo");
    EXPECT_EQ(changed["AutoLap"].int_value(), 1000);
    EXPECT_EQ(changed["DisplaysTimestamp"].int_value(), 12);
    EXPECT_EQ(changed["SettingsTimestamp"].uint_value(), kNow);
    EXPECT_EQ(watch.document["CustomModeGroups"], FakeWatch().document["CustomModeGroups"]);

    // An empty body changes only the settings timestamp; an id of another type stays the id.
    FakeWatch empty;
    ASSERT_EQ(putSettings(empty, kSerial, 2, Object{{"CustomModeID", "2"}}).status(), KDX::OK);
    Object expected = FakeWatch().document["CustomModes"][1].object_items();
    expected[3].second = kNow;
    EXPECT_EQ(empty.document["CustomModes"][1], ltjson::Json(expected));

    // A new id becomes a mode with no displays timestamp.
    FakeWatch added;
    answer = putSettings(added, kSerial, 9, Object{{"ActivityID", 4}, {"Name", "Row"}});
    ASSERT_EQ(answer.status(), KDX::OK) << reasonOf(answer);
    const ltjson::Json mode = added.document["CustomModes"][3];
    EXPECT_EQ(mode.map_items(), (ltjson::Json::map{{"CustomModeID", 9},
                                                   {"ActivityID", 4},
                                                   {"Name", "Row"},
                                                   {"SettingsTimestamp", kNow},
                                                   {"DisplaysTimestamp", nullptr}}));
}

TEST(SportModeSettingsWrites, DisplaysReplaceTheModesAndCountEachAppOnce) {
    const ltjson::Json shown = app(7, "Timer");
    const Array list = {
        display(
            {field("Top", shown), field("Center"),
             Object{{"ID", "Bottom"}, {"Fields", Array{Object{{"KelvorApp", shown}}, Object{}}}}}),
        display({field("Top", shown)})};
    struct Case {
        const char* what;
        ltjson::Json body;
        unsigned id;
        Array expected;
    } cases[] = {
        {"bare array", list, 1, list},
        {"envelope: only the first mode counts",
         Object{{"Settings", Object{{"CustomModes",
                                     Array{Object{{"Displays", list}}, Object{{"Displays", 5}}}}}}},
         1, list},
        {"empty envelope clears", parse(R"({"Settings":{"CustomModes":[]}})"), 2, Array{}},
    };
    for (const auto& c : cases) {
        // One app, shown three times, fits a Wren.
        FakeWatch watch;
        watch.model = "Wren";
        const KDX::Response answer = putDisplays(watch, kSerial, c.id, c.body);
        ASSERT_EQ(answer.status(), KDX::OK) << c.what << ": " << reasonOf(answer);
        EXPECT_EQ(parse(answer.message()), ltjson::Json(kNow));
        const ltjson::Json mode = watch.document["CustomModes"][c.id - 1];
        EXPECT_EQ(mode["Displays"], ltjson::Json(c.expected)) << c.what;
        EXPECT_EQ(mode["DisplaysTimestamp"].uint_value(), kNow) << c.what;
        EXPECT_EQ(mode["Name"], FakeWatch().document["CustomModes"][c.id - 1]["Name"]);
    }

    // A new id makes a mode of displays only.
    FakeWatch watch;
    ASSERT_EQ(putDisplays(watch, kSerial, 8, list).status(), KDX::OK);
    EXPECT_EQ(watch.document["CustomModes"][3], ltjson::Json(Object{{"CustomModeID", 8},
                                                                    {"SettingsTimestamp", nullptr},
                                                                    {"DisplaysTimestamp", kNow},
                                                                    {"Displays", list}}));
}

}  // namespace
}  // namespace Vellum
