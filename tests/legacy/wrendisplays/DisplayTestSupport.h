/*
 * Builds fake devices for the display tests and turns property trees of displays into short
 * strings that tests can compare. The options body is wrapped and set on the fake as its options
 * XML. A display setting comes in two shapes, child records or a bare legacy name held as node
 * data, and the text helpers tell them apart by whether the node has children.
 */
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/FakeNspDevice.h"

namespace displaytest {

using boost::property_tree::ptree;

// A device whose catalogue entry holds `optionsBody` inside <options> ("" for none).
inline std::unique_ptr<legacysupport::FakeNspDevice> device(const std::string& name,
                                                            const std::string& optionsBody,
                                                            std::uint8_t major = 1,
                                                            std::uint8_t minor = 0,
                                                            std::uint16_t patch = 0) {
    auto fake = std::make_unique<legacysupport::FakeNspDevice>(name, major, minor, patch);
    fake->setOptionsXml(optionsBody.empty() ? "" : "<options>" + optionsBody + "</options>");
    return fake;
}

// Joins the records with spaces in tree order. A record without NAME or VALUE makes get throw, so
// a malformed tree ends the test instead of giving a partial text.
inline std::string recordsText(const ptree& node) {
    std::string text;
    for (const auto& record : node) {
        if (!text.empty()) text += " ";
        text +=
            record.second.get<std::string>("NAME") + "=" + record.second.get<std::string>("VALUE");
    }
    return text;
}

// "TEMPLATE=273 TYPE=4 | INDEX=0 TYPE=8 | ... [16,1,65534]": the setting (or its legacy name),
// then each field with its shortcuts in brackets.
inline std::string describe(const ptree& display) {
    std::string text;
    for (const auto& child : display) {
        if (!text.empty()) text += " | ";
        if (child.first == "EXERCISE_MODES_DISP_SETTING") {
            text += child.second.empty() ? child.second.data() : recordsText(child.second);
            continue;
        }
        std::string shortcuts;
        for (const auto& item : child.second) {
            if (item.first == "EXERCISE_MODES_DISP_FIELD_SETTING") {
                text += recordsText(item.second);
            } else {
                shortcuts += shortcuts.empty() ? "" : ",";
                // Takes the first record only; front() needs the shortcut to hold at least one.
                shortcuts += item.second.front().second.get<std::string>("VALUE");
            }
        }
        if (!shortcuts.empty()) text += " [" + shortcuts + "]";
    }
    return text;
}

// Each display of a list as "template/type" (typed form) or its legacy name.
inline std::vector<std::string> ids(const ptree& displays) {
    std::vector<std::string> out;
    for (const auto& display : displays) {
        const ptree& setting = display.second.get_child("EXERCISE_MODES_DISP_SETTING");
        // empty() asks for children, not text, so a legacy name, which is data alone, takes this
        // branch.
        if (setting.empty()) {
            out.push_back(setting.data());
            continue;
        }
        std::string id;
        // Values are joined in tree order, so a TEMPLATE of 273 followed by a TYPE of 4 gives
        // 273/4.
        for (const auto& record : setting)
            id += (id.empty() ? "" : "/") + record.second.get<std::string>("VALUE");
        out.push_back(id);
    }
    return out;
}

}  // namespace displaytest
