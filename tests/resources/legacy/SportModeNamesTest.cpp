// Names a client gives modes and groups, through the writes' own checks onto a store the
// converters keep as a watch would: a name the writes take reads back and leaves a store that
// later writes build on; one they refuse leaves the store as it was.
#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeGroupWrites.h"
#include "resources/legacy/SportModeSettingsWrites.h"

#include "core/common/StringConversions.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/device/base/DeviceResult.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Vellum {
namespace {

using Object = ltjson::Json::object;
using Array = ltjson::Json::array;
using Bytes = std::vector<unsigned char>;
using namespace SportModes;

const char* const kSerial = "S1";
constexpr unsigned long kArea = 16384;
const std::string kZeroRefusal = "Name contains a zero character (U+0000)";

// A watch of one model whose sport modes are the custom-mode area's bytes, read and saved by
// the converters as its driver does.
class StoreWatch : public SportModeAccess {
public:
    explicit StoreWatch(std::string model) : model(std::move(model)) {
        const ltjson::Json document = Object{
            {"CustomModes",
             Array{Object{{"CustomModeID", 1}, {"ActivityID", 3}, {"Name", "Run"}},
                   Object{{"CustomModeID", 2}, {"ActivityID", 5}, {"Name", "Bike"}}}},
            {"CustomModeGroups",
             Array{
                 Object{{"ID", 1}, {"ActivityID", 3}, {"Name", "Run"}, {"CustomModeIDs", Array{1}}},
                 Object{{"ID", 2},
                        {"ActivityID", 5},
                        {"Name", "Bike"},
                        {"CustomModeIDs", Array{2}}}}}};
        std::vector<BinaryBlockInfo> blocks;
        EXPECT_TRUE(
            CustomModesAreaConverter::createBinary(this->model, document, kArea, image, blocks));
    }
    bool findWatch(const std::string&, Watch& watch) override {
        watch.limits = SportModeLimits::forModel(model);
        watch.utf8 = isUtf8Model(model);
        return true;
    }
    int getModes(const std::string&, ltjson::Json& read) override {
        read = CustomModesAreaConverter::parse(model, image);
        return read.type() == ltjson::Json::OBJECT ? DEVICE_RESULT_OK
                                                   : DEVICE_RESULT_NOT_VALID_DATA;
    }
    KDX::Response save(const std::string&, const ltjson::Json& written) override {
        Bytes built;
        std::vector<BinaryBlockInfo> blocks;
        if (!CustomModesAreaConverter::createBinary(model, written, kArea, built, blocks, image))
            return KDX::Response::makeError(KDX::BAD_REQUEST,
                                            "Failed to put sport modes to device");
        image = built;
        return KDX::Response(KDX::OK, {}, {}, {});
    }
    std::uint32_t now() const override { return 1700000000; }

    std::string model;
    Bytes image;
};

const char* const kModels[] = {"Moa",    "Bunting", "Avocet", "Kestrel", "Egret",
                               "Petrel", "Grebe",   "Siskin", "Linnet",  "Wren"};

// Each road that takes a name from a client.
struct Road {
    const char* what;
    KDX::Response (*call)(SportModeAccess&, const std::string&, unsigned, const ltjson::Json&);
    unsigned id;
    ltjson::Json (*body)(const std::string& name);
};

const Road kRoads[] = {
    {"settings of a mode", putSettings, 1,
     [](const std::string& name) {
         return ltjson::Json(Object{{"Name", name}});
     }},
    {"settings in an envelope", putSettings, 2,
     [](const std::string& name) {
         return ltjson::Json(
             Object{{"Settings", Object{{"CustomModes", Array{Object{{"Name", name}}}}}}});
     }},
    {"settings of a new mode", putSettings, 7,
     [](const std::string& name) {
         return ltjson::Json(Object{{"ActivityID", 3}, {"Name", name}});
     }},
    {"a group renamed", putGroup, 1,
     [](const std::string& name) {
         return ltjson::Json(Object{{"Name", name}});
     }},
    {"a group renamed in an envelope", putGroup, 2,
     [](const std::string& name) {
         return ltjson::Json(
             Object{{"Settings", Object{{"CustomModeGroups", Array{Object{{"Name", name}}}}}}});
     }},
    {"a new group", postGroup, 5,
     [](const std::string& name) {
         return ltjson::Json(
             Object{{"ActivityID", 3}, {"Name", name}, {"CustomModeIDs", Array{1}}});
     }},
};

bool takesGroups(const std::string& model) { return !hasNoSportModeGroups(model); }

TEST(SportModeNames, ANameHoldingAZeroIsRefusedOnEveryRoadAndModelBeforeAWrite) {
    for (const char* model : kModels) {
        for (const Road& road : kRoads) {
            StoreWatch watch(model);
            const Bytes before = watch.image;
            const KDX::Response answer =
                road.call(watch, kSerial, road.id, road.body(std::string("a\0b", 3)));
            EXPECT_EQ(KDX::BAD_REQUEST, answer.status()) << model << ", " << road.what;
            EXPECT_EQ(kZeroRefusal, answer.errorText()) << model << ", " << road.what;
            EXPECT_EQ(before, watch.image) << model << ", " << road.what;
            // The watch takes the next write.
            EXPECT_EQ(KDX::OK,
                      putSettings(watch, kSerial, 1, Object{{"RecordingInterval", 10}}).status())
                << model << ", " << road.what;
        }
    }
}

// Names drawn from pieces at the edges of what a name holds (a zero, control bytes, letters
// of two, three and four bytes in UTF-8, letters outside ISO-8859-1), written on every road
// through the writes' checks: either refused for a zero or a length the model does not keep,
// the store untouched, or written to read back as the watch keeps the text, with the store
// still taking writes.
TEST(SportModeNames, DrawnNamesAreRefusedOrReadBackAndTheStoreTakesLaterWrites) {
    const std::vector<std::string> pieces = {"a",
                                             " ",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\x7F",
                                             "\xC3\xA4",
                                             "\xC3\xBF",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xEF\xBF\xBF"};
    int refused = 0, written = 0;
    for (const char* model : kModels) {
        const bool utf8 = isUtf8Model(model);
        const unsigned nameBytes = SportModeLimits::forModel(model).nameBytes;
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::mt19937 draw(seed);
            std::string name;
            const unsigned count = draw() % 24;
            for (unsigned i = 0; i < count; ++i) name += pieces[draw() % pieces.size()];
            const Road& road = kRoads[draw() % (sizeof kRoads / sizeof kRoads[0])];
            const std::string what =
                std::string(model) + ", seed " + std::to_string(seed) + ", " + road.what;
            StoreWatch watch(model);
            const Bytes before = watch.image;
            const KDX::Response answer = road.call(watch, kSerial, road.id, road.body(name));
            const std::string stored = utf8 ? name : Util::ConvertToISO8859(name);
            const bool zero = name.find('\0') != std::string::npos;
            if (zero || stored.size() > nameBytes) {
                ++refused;
                EXPECT_EQ(KDX::BAD_REQUEST, answer.status()) << what;
                EXPECT_EQ(zero ? kZeroRefusal
                               : "Name too long (max " + std::to_string(nameBytes) + " bytes)",
                          answer.errorText())
                    << what;
                EXPECT_EQ(before, watch.image) << what;
                continue;
            }
            const bool group = road.call != putSettings;
            if (group && !takesGroups(model)) continue;
            ++written;
            ASSERT_EQ(KDX::OK, answer.status()) << what << ": " << answer.errorText();
            EXPECT_TRUE(CustomModesAreaConverter::keepsWhole(model, watch.image)) << what;
            const ltjson::Json read = CustomModesAreaConverter::parse(model, watch.image);
            const ltjson::Json& items = read[group ? "CustomModeGroups" : "CustomModes"];
            // A Wren stores no mode ids: its modes read as their places.
            const unsigned id =
                !group && std::string(model) == "Wren" && road.id == 7 ? 3 : road.id;
            bool found = false;
            for (const ltjson::Json& item : items.array_items())
                if (item[group ? "ID" : "CustomModeID"].uint_value() == id) {
                    found = true;
                    EXPECT_EQ(utf8 ? name : Util::ConvertFromISO8859(stored),
                              item["Name"].string_value())
                        << what;
                }
            EXPECT_TRUE(found) << what;
            EXPECT_EQ(KDX::OK,
                      putSettings(watch, kSerial, 2, Object{{"RecordingInterval", 10}}).status())
                << what;
        }
    }
    // The draws reach both answers.
    EXPECT_GT(refused, 50);
    EXPECT_GT(written, 100);
}

}  // namespace
}  // namespace Vellum
