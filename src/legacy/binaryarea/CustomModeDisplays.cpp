/*
 * Builds the display records of one custom mode from two sources: the displays in the JSON and
 * built-in tables of fixed displays. build first turns each JSON display into a node through
 * userDisplay, which picks the panel by template name and leaves charts to chartDisplay. It then
 * appends the table chosen by fixedSet and, for some models, one guidance display. The same
 * FieldMapping is passed through all user displays in JSON order, so that order affects how app
 * fields are numbered.
 */
#include "legacy/binaryarea/CustomModeDisplays.h"

#include <optional>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/DisplayNode.h"
#include "legacy/binaryarea/FieldMapping.h"

namespace Vellum {

namespace {

constexpr const char* kDisplayKey = "EXERCISE_MODES_DISPLAY";
constexpr int kUserDisplayType = 10;
constexpr int kHeartRateDisplayType = 33;
constexpr unsigned int kSwimmingActivity = 6;

// A fixed display: its fields numbered from the display type's first index, then, when
// `shortcutField` is set, a shortcut field offering `shortcuts`.
struct FixedDisplay {
    int panelId;
    int displayType;
    std::vector<int> fields;
    // When false, `shortcuts` is ignored and the fields are added one by one.
    bool shortcutField;
    std::vector<int> shortcuts;
};

const std::vector<FixedDisplay> kSwimmingSet = {
    {260, 50, {62, 61}, true, {5, 10, 21, 11, 28}},
    {292, 70, {66, 83, 81}, false, {}},
};

const std::vector<FixedDisplay> kStandardSet = {
    {273, 4, {8, 8}, true, {16, 1, 65534}},
    {291, 5, {8, 40}, true, {16, 8, 1, 65534}},
    {290, 6, {24, 25}, true, {50, 26, 16}},
    {257, 65, {195, 196, 197}, false, {}},
    {336, 7, {}, false, {}},
    {260, 50, {62, 61}, true, {5, 10, 21, 11, 28}},
};

// The last display of the swimming set on the UTF-8 models and of the standard set on some.
const FixedDisplay kGuidanceDisplay = {295, 15, {162, 161, 160}, false, {}};

const std::vector<FixedDisplay> kEgretSet = {
    {260, 46, {222, 218, 221}, false, {}},
    {260, 47, {219, 220, 221}, false, {}},
    {336, 7, {}, false, {}},
    {273, 4, {8, 8}, true, {16, 1, 65534}},
    {291, 5, {8, 40}, true, {16, 1, 65534}},
    {273, 34, {8, 16}, true, {8, 1, 65534}},
    {305, 19, {189, 1}, true, {132, 2, 6, 133, 167, 68, 27, 156}},
    {260, 32, {184, 7}, true, {13, 132, 18}},
    {257, 18, {184, 14, 7}, false, {}},
    {260, 31, {183, 6}, true, {13, 132, 134}},
    {257, 17, {183, 15, 6}, false, {}},
    {290, 6, {24, 25}, true, {50, 26, 16}},
    {257, 65, {195, 196, 197}, false, {}},
    {307, 39, {214, 215, 132}, false, {}},
    {308, 45, {214, 216, 217}, false, {}},
};

// These are the UTF-8 models without the Egret group, which has a fixed set of its own.
bool hasGuidanceInStandardSet(const std::string& model) {
    return model == "Moa" || model == "Bunting" || model == "Avocet" || model == "Kestrel";
}

// Without a shortcut field the indexes count up from the node's first one: {195, 196, 197}
// starting at n take n, n+1 and n+2.
DisplayNode fixedDisplay(const FixedDisplay& display) {
    DisplayNode node(display.panelId, display.displayType);
    if (display.shortcutField) {
        node.setFields(display.fields, display.shortcuts);
    } else {
        int index = node.firstFieldIndex();
        for (const int type : display.fields) node.addField(index++, type);
    }
    return node;
}

// The graph and the third field of a chart by the field type of its center field.
struct ChartFields {
    int center;
    int graph;
    int third;
};

// Each center type may appear only once: the loop in chartDisplay does not stop at a match, so a
// second row would add its fields as well.
const ChartFields kChartFields[] = {{6, 32, 5},   {21, 22, 5},   {51, 109, 5},  {52, 110, 5},
                                    {53, 111, 5}, {107, 112, 5}, {108, 113, 5}, {173, 176, 10}};

// The chart's three fields by the device type of its center field; none when the chart is
// not written.
std::optional<DisplayNode> chartDisplay(int displayType, const ltjson::Json& fields,
                                        FieldMapping& mapping) {
    // Two cases give no chart: the display has no center field, or the mapping knows no device
    // type for it.
    const ltjson::Json& center = DisplayNode::getCenterField(fields);
    if (center.type() == ltjson::Json::NUL) return std::nullopt;
    const int type = mapping.getDeviceType(center);
    if (type == FieldMapping::kNoField) return std::nullopt;

    DisplayNode node(257, displayType);
    if (type == 7) {
        // The air-pressure chart ends in a shortcut field, not a third field.
        node.setFields({7, 14}, {13, 1, 18});
        return node;
    }
    // Center type 6 gives the fields 6, 32 and 5 at the indexes 0, 1 and 2.
    for (const ChartFields& chart : kChartFields) {
        if (chart.center != type) continue;
        node.addField(0, chart.center);
        node.addField(1, chart.graph);
        node.addField(2, chart.third);
    }
    return node;
}

// Gives none for a display without fields or with an unknown template name; build then leaves it
// out and goes on with the next.
std::optional<DisplayNode> userDisplay(const std::string& model, const ltjson::Json& display,
                                       FieldMapping& mapping) {
    const ltjson::Json& fields = display[kFieldsKey];
    if (fields.array_items().empty()) return std::nullopt;

    int displayType = kUserDisplayType;
    // On these models one heart-rate field is enough to change the type of the whole display. Only
    // the format of the field itself is looked at, not the choices nested inside it.
    if (isEgretModel(model)) {
        for (const ltjson::Json& field : fields.array_items()) {
            if (field[mapping.formatKey()].string_value() == "HeartRate")
                displayType = kHeartRateDisplayType;
        }
    }
    const std::string& templateType = display["TemplateType"].string_value();
    if (templateType == "Data1Field") return DisplayNode(262, displayType, fields, mapping);
    if (templateType == "Data2Fields") return DisplayNode(261, displayType, fields, mapping);
    if (templateType == "Data3Fields") return DisplayNode(260, displayType, fields, mapping);
    if (templateType == "SimpleLineChart") return chartDisplay(displayType, fields, mapping);
    return std::nullopt;
}

const std::vector<FixedDisplay>& fixedSet(const std::string& model, const ltjson::Json& mode,
                                          bool& guidance) {
    // Tested before the Egret group, whose models count as extended too: with activity 6 they get
    // the swimming set and guidance, otherwise their own set without it. Grebe gets the swimming
    // set without guidance, and Wren, not being extended, the standard set.
    if (mode[kActivityIDKey].uint_value() == kSwimmingActivity && isExtendedModel(model)) {
        guidance = isUtf8Model(model);
        return kSwimmingSet;
    }
    if (isEgretModel(model)) {
        guidance = false;
        return kEgretSet;
    }
    guidance = hasGuidanceInStandardSet(model);
    return kStandardSet;
}

}  // namespace

// The user displays come first, in JSON order, followed by the fixed ones in table order.
void CustomModeDisplays::build(const std::string& model, const ltjson::Json& mode,
                               FieldMapping& mapping, boost::property_tree::ptree& displays) {
    for (const ltjson::Json& display : mode[kDisplaysKey].array_items()) {
        if (const auto node = userDisplay(model, display, mapping))
            displays.add_child(kDisplayKey, node->node());
    }
    bool guidance = false;
    // fixedSet runs once, before the first pass of the loop, and also sets `guidance`, so the flag
    // may be read only after this line.
    for (const FixedDisplay& display : fixedSet(model, mode, guidance))
        displays.add_child(kDisplayKey, fixedDisplay(display).node());
    if (guidance) displays.add_child(kDisplayKey, fixedDisplay(kGuidanceDisplay).node());
}

}  // namespace Vellum
