// The tree road's area converters: the Apps image byte for byte, its bounds, the area size
// looked up in a table, and the CustomModes image against its area.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/moa/BinaryAreaAppsConverter.h"
#include "legacy/moa/BinaryAreaCustomModesConverter.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using Bytes = std::vector<unsigned char>;
using testsupport::LogCapture;

namespace {

struct App {
    std::string type;
    std::string activity;
    std::string name;
    std::vector<std::string> data;
};

ptree appList(const std::vector<App>& apps) {
    ptree list;
    for (const App& app : apps) {
        ptree node;
        if (!app.type.empty()) node.put("type", app.type);
        if (!app.activity.empty()) node.put("activityid", app.activity);
        if (!app.name.empty()) node.put("name", app.name);
        if (!app.data.empty()) {
            ptree data;
            for (const std::string& byte : app.data) data.add("value", byte);
            node.put_child("binarydata", data);
        }
        list.add_child("rule", node);
    }
    return list;
}

std::vector<std::string> counting(std::size_t n) {
    std::vector<std::string> data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(std::to_string(i % 200));
    return data;
}

struct Converted {
    bool ok = false;
    Bytes image;
};

Converted convertApps(const ptree& list, unsigned int areaSize) {
    Parley::BinaryAreaAppsConverter converter(areaSize, "test");
    converter.init();
    boost::scoped_array<unsigned char> buffer(new unsigned char[areaSize + 1]);
    unsigned int length = 0;
    Converted out;
    out.ok = converter.convert(list, buffer, length);
    if (out.ok) out.image.assign(buffer.get(), buffer.get() + length);
    return out;
}

Bytes padded(const std::string& text, std::size_t size) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(size, 0);
    return bytes;
}

}  // namespace

TEST(BinaryAreaApps, NoAppsGiveTheEightByteImage) {
    const Converted out = convertApps(ptree(), 1000);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ((Bytes{0, 0, 2, 0, 8, 0, 0, 0}), out.image);
}

// One guidance app without activity id: the check bytes, offsets, padded name and data.
TEST(BinaryAreaApps, OneAppByteForByte) {
    const Converted out = convertApps(appList({{"guidance", "", "Run", {"1", "2", "3"}}}), 1000);
    ASSERT_TRUE(out.ok);
    Bytes expected{1, 0, 3, 0, 12, 0, 0, 0, 47, 0, 0, 0, 1, 1, 3};
    const Bytes name = padded("Run", 29);
    expected.insert(expected.end(), name.begin(), name.end());
    expected.insert(expected.end(), {1, 2, 3});
    EXPECT_EQ(expected, out.image);
}

// Types, activity ids, names and data bytes as the image stores them; the last app's offset
// and the image end follow from the ones before.
TEST(BinaryAreaApps, FieldsOfEachApp) {
    const std::string longName(40, 'N');
    const Converted out = convertApps(appList({{"generic", "7", longName, {"300", "-1"}},
                                               {"unknown", "256", "", {}},
                                               {"guidance", "x", "G", {"0"}}}),
                                      1000);
    ASSERT_TRUE(out.ok);
    const Bytes& image = out.image;
    ASSERT_EQ(20u + 34 + 32 + 33, image.size());
    EXPECT_EQ((Bytes{3, 0, 3 ^ 2, 0, 20, 0, 0, 0, 54, 0, 0, 0, 86, 0, 0, 0, 119, 0, 0, 0}),
              Bytes(image.begin(), image.begin() + 20));
    // 300 keeps its low 8 bits; the name is cut to 29 bytes without a terminator.
    EXPECT_EQ((Bytes{0, 7, static_cast<unsigned char>(2 ^ 44 ^ 255)}),
              Bytes(image.begin() + 20, image.begin() + 23));
    EXPECT_EQ(Bytes(29, 'N'), Bytes(image.begin() + 23, image.begin() + 52));
    EXPECT_EQ((Bytes{44, 255}), Bytes(image.begin() + 52, image.begin() + 54));
    // An unknown type is 0, an activity id out of range 1; no data gives check byte 0.
    EXPECT_EQ((Bytes{0, 1, 0}), Bytes(image.begin() + 54, image.begin() + 57));
    EXPECT_EQ(Bytes(29, 0), Bytes(image.begin() + 57, image.begin() + 86));
    EXPECT_EQ((Bytes{1, 1, 1 ^ 0}), Bytes(image.begin() + 86, image.begin() + 89));
    EXPECT_EQ(0, image.back());
}

// The image may end two bytes short of the area: with 100 bytes, 54 data bytes fit and the
// 55th fails. Headers and the offset table are held to the area too.
TEST(BinaryAreaApps, BoundsOfTheArea) {
    struct Case {
        const char* what;
        ptree list;
        unsigned int size;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"54 data bytes", appList({{"", "", "A", counting(54)}}), 100, true},
        {"55 data bytes", appList({{"", "", "A", counting(55)}}), 100, false},
        {"second app header past the area", appList({{"", "", "A", {}}, {"", "", "B", {}}}), 60,
         false},
        {"offset table past the area", appList(std::vector<App>(30, App{})), 100, false},
        {"header ends at the area's end, then data", appList({{"", "", "A", {"1"}}}), 44, false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.ok, convertApps(c.list, c.size).ok) << c.what;
        EXPECT_EQ(c.ok ? 0u : 1u,
                  log.count(LOG_LEVEL_ERROR,
                            "[test] BinaryAreaAppsConverter::convert: Out of Apps FLASH area"))
            << c.what;
    }
}

// A data byte that is no number fails the conversion with an ERROR line instead of throwing.
TEST(BinaryAreaApps, DataByteThatIsNoNumber) {
    LogCapture log;
    EXPECT_FALSE(convertApps(appList({{"", "", "A", {"1", "x"}}}), 1000).ok);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "BinaryAreaAppsConverter::convert: binarydata value"));
}

TEST(BinaryAreaApps, UnknownSizeFails) {
    LogCapture log;
    EXPECT_FALSE(convertApps(ptree(), 0).ok);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "[test] BinaryAreaAppsConverter::convert: Store size unknown/invalid"));
}

// The size from a table: the last BinaryDataArea named after the converter's area counts.
TEST(BinaryAreaApps, AreaSizeFromTheTable) {
    ptree tree;
    ptree& table = tree.put_child("kfl.BinaryDataAreas", ptree());
    const auto add = [&](const char* key, const char* name, const char* size) {
        ptree entry;
        entry.put("Name", name);
        entry.put("Size", size);
        table.add_child(key, entry);
    };
    add("BinaryDataArea", "Apps", "100");
    add("BinaryDataArea", "Rules", "300");
    add("BinaryDataArea", "Apps", "200");
    add("OtherArea", "Apps", "400");
    Parley::BinaryAreaAppsConverter converter(tree, "");
    EXPECT_EQ(200u, converter.getAreaStoreSize());
    Parley::BinaryAreaAppsConverter none(ptree(), "");
    EXPECT_EQ(0u, none.getAreaStoreSize());
    Parley::BinaryAreaCustomModesConverter modes(tree, "");
    EXPECT_EQ(0u, modes.getAreaStoreSize());
}

TEST(BinaryAreaConverter, CheckByte) {
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(0, Parley::BinaryAreaConverter::lrcChkSize32Sum(bytes, 0));
    EXPECT_EQ(3 ^ 1 ^ 2 ^ 3, Parley::BinaryAreaConverter::lrcChkSize32Sum(bytes, 3));
}

// The custom-mode image fits an area of its own length and is refused by one a byte shorter.
TEST(BinaryAreaCustomModes, ImageAgainstTheArea) {
    ptree tree;
    tree.put("device.model", "Moa");
    tree.put("device.version.software", "2.4.12");
    tree.put_child("custom_modes", ptree());
    tree.put_child("sport_modes", ptree());
    WrenDevice device;
    device.setModel("Moa");
    Parley::Wren::WrenCustomModeConverter reference(&device, "");
    ASSERT_TRUE(reference.convertTreeToDevice(tree));
    const unsigned int length = reference.getBinarySize();
    ASSERT_GT(length, 0u);
    const Bytes expected(reference.getBinary(), reference.getBinary() + length);

    const auto convert = [&](unsigned int size, NspEndDevice* with, Bytes& image) {
        Parley::BinaryAreaCustomModesConverter converter(size, "cm");
        converter.setDevice(with);
        boost::scoped_array<unsigned char> buffer(new unsigned char[size + 1]);
        unsigned int out = 0;
        const bool ok = converter.convert(tree, buffer, out);
        if (ok) image.assign(buffer.get(), buffer.get() + out);
        return ok;
    };
    Bytes image;
    ASSERT_TRUE(convert(length, &device, image));
    EXPECT_EQ(expected, image);

    LogCapture log;
    EXPECT_FALSE(convert(length - 1, &device, image));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "[cm] BinaryAreaCustomModesConverter::convert: "
                        "CustomModes size larger than FLASH area"));
    EXPECT_FALSE(convert(length, nullptr, image));
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR, "[cm] BinaryAreaCustomModesConverter::convert: No NspEndDevice"));
    EXPECT_FALSE(convert(0, &device, image));
    EXPECT_TRUE(
        log.has(LOG_LEVEL_ERROR,
                "[cm] BinaryAreaCustomModesConverter::convert: Store size unknown/invalid"));
}
