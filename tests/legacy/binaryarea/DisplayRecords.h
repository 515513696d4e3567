/*
 * Turns a property tree of display records into short strings that a test can compare with its
 * expected tables, checking the tree's shape on the way. describeList goes down through describe
 * and dataValues to dataValue, and the strings come back up the same path. The checks are EXPECTs,
 * since gtest's fatal ASSERTs need a void function, so after a mismatch the walk goes on and
 * returns what it could read.
 */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

namespace binaryareatest {

using boost::property_tree::ptree;

// The value of a DATA node after checking its four leaves: position, label and width.
inline std::string dataValue(const ptree& data, int index, const std::string& name) {
    std::vector<std::string> keys;
    for (const auto& leaf : data) keys.push_back(leaf.first);
    // Comparing the whole key list also catches an extra, repeated or misplaced leaf, which the
    // lookups by name below would miss.
    EXPECT_EQ(keys, (std::vector<std::string>{"INDEX", "NAME", "TYPE", "VALUE"}));
    EXPECT_EQ(data.get<std::string>("INDEX", ""), std::to_string(index));
    EXPECT_EQ(data.get<std::string>("NAME", ""), name);
    EXPECT_EQ(data.get<std::string>("TYPE", ""), "uint16");
    return data.get<std::string>("VALUE", "?");
}

// Values of the DATA children of `node`, checked against their labels.
inline std::vector<std::string> dataValues(const ptree& node,
                                           const std::vector<std::string>& names) {
    std::vector<std::string> values;
    int index = 0;
    for (const auto& child : node) {
        EXPECT_EQ(child.first, "DATA");
        // Stops before names[index] would read past the end. A surplus is reported here because
        // the size check after the loop would still pass; that check catches too few nodes.
        if (static_cast<size_t>(index) >= names.size()) {
            ADD_FAILURE() << "more DATA nodes than " << names.size();
            break;
        }
        values.push_back(dataValue(child.second, index, names[index]));
        ++index;
    }
    EXPECT_EQ(values.size(), names.size());
    return values;
}

// One display record in the notation of the display tables: "panel/type", then each field as
// " index:type", a shortcut field as " index:[shortcut,...]".
inline std::string describe(const ptree& record) {
    std::string text;
    bool first = true;
    for (const auto& child : record) {
        if (first) {
            EXPECT_EQ(child.first, "EXERCISE_MODES_DISP_SETTING");
            const auto values = dataValues(child.second, {"TEMPLATE", "TYPE"});
            // dataValues may return fewer values than labels, so the size is checked before
            // indexing.
            if (values.size() == 2) text = values[0] + "/" + values[1];
            first = false;
            continue;
        }
        EXPECT_EQ(child.first, "EXERCISE_MODES_DISP_FIELD");
        std::string field;
        std::vector<std::string> shortcuts;
        for (const auto& part : child.second) {
            if (part.first == "EXERCISE_MODES_DISP_FIELD_SETTING") {
                EXPECT_TRUE(field.empty()) << "a second field setting";
                const auto values = dataValues(part.second, {"INDEX", "TYPE"});
                if (values.size() == 2) field = values[0] + ":" + values[1];
            } else {
                EXPECT_EQ(part.first, "EXERCISE_MODES_DISP_FIELD_SHORTCUT");
                EXPECT_FALSE(field.empty()) << "a shortcut before the field setting";
                const auto values = dataValues(part.second, {"TYPE"});
                if (values.size() == 1) shortcuts.push_back(values[0]);
            }
        }
        // A field read as "1:0" with shortcuts 5 and 9 becomes "1:[5,9]": the 0 after the colon is
        // erased and the list takes its place.
        if (!shortcuts.empty()) {
            EXPECT_EQ(field.substr(field.find(':')), ":0")
                << "shortcuts on a field that has a type";
            field.erase(field.find(':') + 1);
            field += "[";
            for (size_t i = 0; i < shortcuts.size(); ++i) field += (i ? "," : "") + shortcuts[i];
            field += "]";
        }
        text += " " + field;
    }
    return text;
}

// Every record of a display list, in order.
inline std::vector<std::string> describeList(const ptree& displays) {
    std::vector<std::string> records;
    for (const auto& child : displays) {
        EXPECT_EQ(child.first, "EXERCISE_MODES_DISPLAY");
        records.push_back(describe(child.second));
    }
    return records;
}

}  // namespace binaryareatest
