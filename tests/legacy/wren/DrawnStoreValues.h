#pragma once

// Custom-mode stores of the message-11 road with values drawn across each record's range, for
// the tests that read such a store through a driver and write it back.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/common/StringConversions.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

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

}  // namespace drawnstore

