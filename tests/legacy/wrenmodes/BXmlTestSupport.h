#pragma once

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/FileDumps.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace bxmltest {

using boost::property_tree::ptree;
using Bytes = std::vector<std::uint8_t>;

// Appends a child even when one of that name exists, as the device tree's builders do.
inline ptree& addNode(ptree& parent, const std::string& name, const std::string& value = "") {
    return parent.push_back(ptree::value_type(name, ptree(value)))->second;
}

inline ptree record(const std::string& index, const std::string& name, const std::string& type,
                    const std::string& value) {
    ptree data;
    addNode(data, "INDEX", index);
    addNode(data, "NAME", name);
    addNode(data, "TYPE", type);
    addNode(data, "VALUE", value);
    return data;
}

inline ptree& addRecord(ptree& node, int index, const std::string& name, const std::string& type,
                        const std::string& value) {
    return node
        .push_back(ptree::value_type("DATA", record(std::to_string(index), name, type, value)))
        ->second;
}

// The records of a container, numbered from 0: {name, type, value}.
struct Rec {
    std::string name;
    std::string type;
    std::string value;
};

inline ptree& addContainer(ptree& parent, const std::string& tag, const std::vector<Rec>& records) {
    ptree& node = addNode(parent, tag);
    int index = 0;
    for (const Rec& r : records) addRecord(node, index++, r.name, r.type, r.value);
    return node;
}

// Both tables and a converter over them.
struct Tables {
    Parley::Wren::BXmlTagMapping tags;
    Parley::Wren::BXmlIdMapping ids;

    Parley::Wren::BXmlConverter converter(bool utf8 = false, const std::string& model = "") const {
        return Parley::Wren::BXmlConverter{utf8, model, &tags, &ids};
    }
};

// What the writer puts in a buffer of `limit` bytes, cut to the length it returns.
inline Bytes write(const Parley::Wren::BXmlConverter& converter, const ptree& tree,
                   std::uint32_t limit = 10240) {
    Bytes buffer(limit, 0xEE);
    const std::uint32_t length = converter.convertTreeToBinary(tree, buffer.data(), limit);
    buffer.resize(length);
    return buffer;
}

inline std::string hex(const Bytes& bytes) {
    std::string text;
    char item[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%02X", b);
        if (!text.empty()) text += ' ';
        text += item;
    }
    return text;
}

inline Bytes fromHex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

inline std::string xml(const ptree& tree) { return Util::dumpTree(tree); }

// Example 2 of the image format: one custom mode that holds only one rule.
inline ptree exampleTwoTree() {
    ptree tree;
    ptree& modes = addNode(addNode(tree, "DEVICE_CUSTOM"), "EXERCISE_MODES");
    addNode(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    ptree& rules = addNode(addNode(modes, "EXERCISE_MODES_MODE"), "EXERCISE_MODES_RULES");
    addContainer(
        rules, "EXERCISE_MODES_RULE",
        {{"RULEIDX", "uint16", "5"}, {"USERULE", "uint16", "1"}, {"LOGRULE", "uint16", "0"}});
    return tree;
}

// The setting records of a custom mode in the layout of the model ("Wren", "SkyCuff" or any
// other), with distinct values: the uint16 records 100 + INDEX, the uint8 ones INDEX, the
// uint32 ones 70000 + INDEX.
inline std::vector<Rec> settingRecords(const std::string& model, bool utf8,
                                       const std::string& name) {
    std::vector<std::string> uint16s;
    if (model == "Wren") {
        uint16s = {"ACTIVITYID",        "USEHW",     "ALTIBAROMODE",    "GPSPOWERMODE",
                   "RECORDINGINTERVAL", "AUTOLAP",   "HRHIGH",          "HRLOW",
                   "AUTOSTART",         "AUTOPAUSE", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"};
    } else if (model == "SkyCuff") {
        uint16s = {"ACTIVITYID",        "USEHW",          "ALTIBAROMODE",   "GPSPOWERMODE",
                   "RECORDINGINTERVAL", "AUTOLAP",        "HRHIGH",         "HRLOW",
                   "INTERVALTIMER1",    "INTERVALTIMER2", "INTERVALTIMER3", "AUTOSTART",
                   "AUTOPAUSE"};
    } else {
        uint16s = {"ACTIVITYID",   "CMIDLOW",       "CMIDHIGH",          "USEHW",
                   "ALTIBAROMODE", "GPSPOWERMODE",  "RECORDINGINTERVAL", "AUTOLAP",
                   "HRHIGH",       "HRLOW",         "HRLIMITSUSE",       "AUTOSTART",
                   "AUTOPAUSE",    "AUTOSCROLLING", "INT_TIMER_FLAGS",   "INT_TIMER_COUNT"};
    }
    std::vector<Rec> records{{"EXERCISENAME", utf8 ? "string64" : "string16", name}};
    const auto add = [&records](const std::string& recordName, const std::string& type) {
        const int index = static_cast<int>(records.size());
        const int value = type == "uint8" ? index : type == "uint16" ? 100 + index : 70000 + index;
        records.push_back({recordName, type, std::to_string(value)});
    };
    for (const std::string& r : uint16s) add(r, "uint16");
    if (model != "SkyCuff") {
        for (int group = 0; group < 3; ++group) {
            add("INT_TIMER_1_FLAGS", "uint8");
            add("INT_TIMER_1_TYPE", "uint8");
            add("INT_TIMER_1_MAXLIMIT", "uint16");
            add("INT_TIMER_1_MINLIMIT", "uint16");
            add("INT_TIMER_1_PADDING", "uint16");
            add("INT_TIMER_1_LEN", "uint32");
        }
    }
    if (model != "Wren" && model != "SkyCuff")
        for (const char* r : {"BACKLIGHT_MODE", "DISPLAY_INVERT", "NAVIGATION_SELECTION"})
            add(r, "uint16");
    return records;
}

inline const char* settingsTag(bool utf8) {
    return utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
}

// Reads `image` from a buffer of exactly `size` bytes (cut or zero-filled), so that a read at
// or past the size is a sanitizer finding.
inline std::uint32_t read(const Parley::Wren::BXmlConverter& converter, const Bytes& image,
                          ptree& tree, std::size_t size) {
    Bytes buffer(image.begin(), image.begin() + std::min(size, image.size()));
    buffer.resize(size, 0);
    return converter.convertBinaryToTree(buffer.data(), tree, static_cast<std::uint32_t>(size));
}

inline const char* kExampleTwo =
    "03 00 1C 00 00 01 18 00 0B 01 02 00 02 00 01 01 0E 00 0C 01 0A 00 0D 01 06 00 05 00 01 00 "
    "00 00";

}  // namespace bxmltest
