#pragma once

// Custom-mode stores of the message-11 road with values drawn across each record's range, for
// the tests that read such a store through a driver and write it back.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/common/StringConversions.h"
#include "legacy/device/base/DeviceResult.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "sim/legacy/SimWatch.h"

namespace drawnstore {

using boost::property_tree::ptree;
using Bytes = std::vector<std::uint8_t>;

// A value of a record's type: numbers across their width, texts of up to the width in bytes of
// ISO 8859-1 without the zero that ends them.
inline std::string drawValue(const std::string& type, std::mt19937& random) {
    const auto upTo = [&random](std::uint64_t top) {
        return std::uniform_int_distribution<std::uint64_t>(0, top)(random);
    };
    if (type == "uint8") return std::to_string(upTo(0xFF));
    if (type == "uint16") return std::to_string(upTo(0xFFFF));
    if (type == "uint32") return std::to_string(upTo(0xFFFFFFFF));
    std::string text(upTo(std::stoul(type.substr(6))), ' ');
    for (char& c : text) c = static_cast<char>(1 + upTo(0xFE));
    return Util::ConvertFromISO8859(text);
}

// Which records of the store get drawn values.
enum class Drawn { kSettings, kEveryRecord };

// The store of a watch named `model` with drawn values in the records asked for; the setting
// records named in `fixed` get the value given there instead.
inline Bytes withDrawnValues(const std::string& model, const Bytes& store, std::mt19937& random,
                             Drawn drawn,
                             const std::vector<std::pair<std::string, std::string>>& fixed = {}) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping ids;
    const Parley::Wren::BXmlConverter converter{false, model, &tags, &ids};
    Bytes image(store);
    image.resize(Parley::Wren::kCustomModeImageSize, 0);
    ptree tree;
    if (converter.convertBinaryToTree(image.data(), tree, Parley::Wren::kCustomModeImageSize) == 0)
        return {};
    const std::function<void(ptree&, bool)> walk = [&](ptree& node, bool setting) {
        for (auto& child : node) {
            if (child.first != "DATA") {
                walk(child.second, setting || child.first == "EXERCISE_MODES_SETTING");
                continue;
            }
            if (!setting && drawn == Drawn::kSettings) continue;
            ptree& record = child.second;
            record.put("VALUE", drawValue(record.get<std::string>("TYPE"), random));
            if (!setting) continue;
            for (const auto& [name, value] : fixed)
                if (record.get<std::string>("NAME") == name) record.put("VALUE", value);
        }
    };
    walk(tree, false);
    const std::uint32_t length =
        converter.convertTreeToBinary(tree, image.data(), Parley::Wren::kCustomModeImageSize);
    image.resize(length);
    return image;
}

// The stores the drivers' round-trip tests go through: seeds 0 to 16, each with its setting
// records alone drawn and with every record drawn; seed 0 (settings alone) and every even seed
// hold heart-rate limits of 180 and 90 and a sensor word without the bit the writer adds.
struct DrawnStore {
    Bytes store;
    bool settingsOnly;
    std::string trace;
};

inline std::vector<DrawnStore> drawnStores(const std::string& model, const Bytes& built) {
    const std::vector<std::pair<std::string, std::string>> limits = {
        {"HRHIGH", "180"}, {"HRLOW", "90"}, {"USEHW", "1"}};
    std::vector<DrawnStore> stores;
    for (unsigned seed = 0; seed <= 16; ++seed) {
        for (const auto drawn : {Drawn::kSettings, Drawn::kEveryRecord}) {
            const bool settingsOnly = drawn == Drawn::kSettings;
            std::mt19937 random(seed);
            Bytes store = seed == 0
                              ? withDrawnValues(model, built, random, Drawn::kSettings, limits)
                              : withDrawnValues(model, built, random, drawn,
                                                seed % 2 == 0 ? limits : decltype(limits){});
            stores.push_back({std::move(store), settingsOnly,
                              "seed " + std::to_string(seed) +
                                  (settingsOnly ? ", settings" : ", every record")});
        }
    }
    return stores;
}

// The drawn store read through the driver and the tree it read saved over a watch that forgot
// it: the store comes back byte for byte.
template <typename Driver>
void expectReadAndSavedBackWhole(Driver& device, legacysim::SimWatch& watch,
                                 const DrawnStore& drawn) {
    ASSERT_FALSE(drawn.store.empty());
    watch.setCustomModes(drawn.store);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(tree));
    if (drawn.settingsOnly) {
        EXPECT_TRUE(tree.get_child_optional("custom_modes"));
    }
    watch.forgetUserData();
    ASSERT_EQ(DEVICE_RESULT_OK, device.saveSettings(tree));
    EXPECT_EQ(drawn.store, watch.customModes());
}

}  // namespace drawnstore
