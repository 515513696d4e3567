// Names in the custom-mode store: a watch ends a name at its first zero byte. A name holding
// U+0000 is not written; the bytes a watch already holds after a name's end, which no reading
// shows, go back with a save that leaves the name as read.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"

namespace {

using Vellum::BinaryBlockInfo;
using Vellum::CustomModesAreaConverter;
using Bytes = std::vector<unsigned char>;
using Object = ltjson::Json::object;
using Array = ltjson::Json::array;

constexpr unsigned long kArea = 16384;

ltjson::Json document(const std::string& modeName, const std::string& groupName) {
    return Object{
        {"CustomModes", Array{Object{{"CustomModeID", 1}, {"ActivityID", 3}, {"Name", modeName}},
                              Object{{"CustomModeID", 2}, {"ActivityID", 5}, {"Name", "Bike"}}}},
        {"CustomModeGroups",
         Array{
             Object{{"ID", 1}, {"ActivityID", 3}, {"Name", groupName}, {"CustomModeIDs", Array{1}}},
             Object{{"ID", 2}, {"ActivityID", 5}, {"Name", "Bike"}, {"CustomModeIDs", Array{2}}}}}};
}

bool build(const std::string& model, const ltjson::Json& json, Bytes& image,
           const Bytes& asRead = {}) {
    std::vector<BinaryBlockInfo> blocks;
    return CustomModesAreaConverter::createBinary(model, json, kArea, image, blocks, asRead);
}

// Where the image holds the text, from its start; the image's size where it holds none.
std::size_t find(const Bytes& image, const std::string& text) {
    return static_cast<std::size_t>(
        std::search(image.begin(), image.end(), text.begin(), text.end()) - image.begin());
}

ltjson::Json with(ltjson::Json json, const char* list, std::size_t at, const char* key,
                  const ltjson::Json& value) {
    Object whole = json.object_items();
    for (auto& member : whole) {
        if (member.first != list) continue;
        Array items = member.second.array_items();
        Object item = items[at].object_items();
        bool found = false;
        for (auto& field : item)
            if (field.first == key) field.second = value, found = true;
        if (!found) item.emplace_back(key, value);
        items[at] = item;
        member.second = items;
    }
    return whole;
}

const char* const kModels[] = {"Moa",   "Bunting", "Avocet", "Kestrel", "Egret",  "Petrel",
                               "Grebe", "Siskin",  "Linnet", "Wren",    "SkyCuff"};

TEST(CustomModeNameBytes, ANameHoldingAZeroIsRefusedOnEveryModel) {
    const std::string zero("a\0b", 3);
    for (const char* model : kModels) {
        Bytes stored;
        ASSERT_TRUE(build(model, document("Run", "Duo"), stored)) << model;
        for (const char* list : {"CustomModes", "CustomModeGroups"}) {
            if (std::string(list) == "CustomModeGroups" && Vellum::hasNoSportModeGroups(model))
                continue;
            const ltjson::Json json = with(document("Run", "Duo"), list, 1, "Name", zero);
            Bytes image = {7};
            EXPECT_FALSE(build(model, json, image)) << model << " " << list;
            EXPECT_FALSE(build(model, json, image, stored)) << model << " " << list;
            EXPECT_EQ(Bytes{7}, image) << model << " " << list;
        }
    }
}

// A mode's and a group's name field with a byte after the name's end, as a watch may hold it.
TEST(CustomModeNameBytes, BytesAfterANamesEndGoBackWhileTheNameIsAsRead) {
    for (const char* model : kModels) {
        const bool groups = !Vellum::hasNoSportModeGroups(model);
        Bytes written;
        ASSERT_TRUE(build(model, document("Qzx", "Gqz"), written)) << model;
        Bytes held = written;
        const std::size_t modeName = find(held, "Qzx");
        const std::size_t groupName = find(held, "Gqz");
        ASSERT_LT(modeName + 5, held.size()) << model;
        held[modeName + 4] = 'b';
        if (groups) {
            ASSERT_LT(groupName + 6, held.size()) << model;
            held[groupName + 5] = 0xC3;
        }

        // The store reads as it was written, and a save builds on it.
        EXPECT_TRUE(CustomModesAreaConverter::keepsWhole(model, held)) << model;
        const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        EXPECT_EQ("Qzx", read["CustomModes"][0]["Name"].string_value()) << model;

        // The store as read written back, a change of the other mode, and of the mode and
        // group themselves by all but their names: the hidden bytes stay.
        Bytes image;
        ASSERT_TRUE(build(model, read, image, held)) << model;
        EXPECT_EQ(held, image) << model;
        for (const ltjson::Json& changed : {with(read, "CustomModes", 1, "RecordingInterval", 10),
                                            with(read, "CustomModes", 0, "RecordingInterval", 10),
                                            with(read, "CustomModeGroups", 0, "ActivityID", 9)}) {
            ASSERT_TRUE(build(model, changed, image, held)) << model;
            EXPECT_EQ('b', image[modeName + 4]) << model << " " << changed.dump();
            if (groups) {
                EXPECT_EQ(0xC3, image[groupName + 5]) << model << " " << changed.dump();
            }
        }

        // Renamed, the name is written as given: nothing of the old one follows it.
        ltjson::Json renamed = with(read, "CustomModes", 0, "Name", "Qz");
        if (groups) renamed = with(renamed, "CustomModeGroups", 0, "Name", "Gq");
        ASSERT_TRUE(build(model, renamed, image, held)) << model;
        EXPECT_EQ(find(image, "Qz"), modeName) << model;
        EXPECT_TRUE(std::all_of(image.begin() + modeName + 2, image.begin() + modeName + 16,
                                [](unsigned char byte) { return byte == 0; }))
            << model;
        if (groups) {
            EXPECT_TRUE(std::all_of(image.begin() + groupName + 2, image.begin() + groupName + 16,
                                    [](unsigned char byte) { return byte == 0; }))
                << model;
        }
        EXPECT_TRUE(CustomModesAreaConverter::keepsWhole(model, image)) << model;
    }
}

}  // namespace
