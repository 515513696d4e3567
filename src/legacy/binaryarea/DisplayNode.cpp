/*
 * Builds the tree of one display: a setting node first, then the field nodes in the order they are
 * added. The fields come either from a user display's JSON, which the constructor translates
 * through a FieldMapping, or from ready lists of field types given to setFields. Both ways end in
 * a shortcut field, except for the single-field panel and the panels that take no fields from
 * JSON. The private helpers produce the small DATA records that the setting, field and shortcut
 * nodes are made of.
 */
#include "legacy/binaryarea/DisplayNode.h"

#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/FieldMapping.h"

namespace Vellum {

namespace {

constexpr int kShortcutField = 0;

// Returns a reference into `fields`, which must outlive its use. The shared null is static so that
// the reference for a missing field stays valid too.
const ltjson::Json& findField(const ltjson::Json& fields, const std::string& id) {
    for (const ltjson::Json& field : fields.array_items()) {
        if (field[kIDKey].string_value() == id) return field;
    }
    static const ltjson::Json null;
    return null;
}

}  // namespace

DisplayNode::DisplayNode(int panelId, int displayType) : mDisplayType(displayType) {
    mNode.add_child(
        "EXERCISE_MODES_DISP_SETTING",
        doDisplaySettingNode(static_cast<uint16_t>(panelId), static_cast<uint16_t>(displayType)));
}

// Delegates first, so the setting node precedes the fields. The fields are mapped in index order,
// and since the mapping hands out app slots on first sight, reordering these calls would change
// which app gets which slot.
DisplayNode::DisplayNode(int panelId, int displayType, const ltjson::Json& fields,
                         FieldMapping& mapping)
    : DisplayNode(panelId, displayType) {
    switch (panelId) {
        case 262:
            // The single-field template takes its field by position, not by its "ID".
            addField(0, mapping.getDeviceType(fields[0]));
            break;
        case 261: {
            // A two-field display may name its upper field either way: the center field stands in
            // when there is no top one.
            const ltjson::Json& top = getTopField(fields);
            addField(0, mapping.getDeviceType(
                            top.type() == ltjson::Json::NUL ? getCenterField(fields) : top));
            addShortcut(1, fields, mapping);
            break;
        }
        case 260:
            addField(0, mapping.getDeviceType(getTopField(fields)));
            addField(1, mapping.getDeviceType(getCenterField(fields)));
            addShortcut(2, fields, mapping);
            break;
        default:
            break;
    }
}

void DisplayNode::addField(int index, int type) {
    mNode.add_child("EXERCISE_MODES_DISP_FIELD",
                    doDisplayFieldNode(static_cast<uint16_t>(index), static_cast<uint16_t>(type)));
}

// The index runs on from the fields to the shortcut field: display type 17 with three field types
// gives fields 1, 2 and 3 and shortcut field 4. An empty `shortcutTypes` still writes the shortcut
// field, just without choices.
void DisplayNode::setFields(const std::vector<int>& fieldTypes,
                            const std::vector<int>& shortcutTypes) {
    int index = firstFieldIndex();
    for (const int type : fieldTypes) addField(index++, type);
    ptree field = doDisplayFieldNode(static_cast<uint16_t>(index), kShortcutField);
    for (const int type : shortcutTypes)
        field.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT",
                        doDataNode("TYPE", static_cast<uint16_t>(type)));
    mNode.add_child("EXERCISE_MODES_DISP_FIELD", field);
}

void DisplayNode::addShortcut(int index, const ltjson::Json& fields, FieldMapping& mapping) {
    ptree field = doDisplayFieldNode(static_cast<uint16_t>(index), kShortcutField);
    auto addChoice = [&](const ltjson::Json& choice) {
        field.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT",
                        doDataNode("TYPE", static_cast<uint16_t>(mapping.getDeviceType(choice))));
    };
    const ltjson::Json& bottom = getBottomField(fields);
    const ltjson::Json& choices = bottom[kFieldsKey];
    // A bottom field with a "Fields" array offers each entry, and an empty array offers none.
    // Without an array the bottom field is itself the one choice.
    if (choices.type() == ltjson::Json::ARRAY) {
        for (const ltjson::Json& choice : choices.array_items()) addChoice(choice);
    } else {
        addChoice(bottom);
    }
    mNode.add_child("EXERCISE_MODES_DISP_FIELD", field);
}

const ltjson::Json& DisplayNode::getTopField(const ltjson::Json& fields) {
    return findField(fields, kFieldIDTop);
}

const ltjson::Json& DisplayNode::getCenterField(const ltjson::Json& fields) {
    return findField(fields, kFieldIDCenter);
}

const ltjson::Json& DisplayNode::getBottomField(const ltjson::Json& fields) {
    return findField(fields, kFieldIDBottom);
}

DisplayNode::ptree DisplayNode::doDisplaySettingNode(uint16_t panelId, uint16_t displayType) {
    ptree setting;
    // add_child appends even when the key exists, so both DATA records are kept; put_child would
    // replace the first.
    setting.add_child("DATA", doNode(0, "TEMPLATE", panelId));
    setting.add_child("DATA", doNode(1, "TYPE", displayType));
    return setting;
}

// The setting sits one level down, so callers can append shortcut nodes beside it in the returned
// field.
DisplayNode::ptree DisplayNode::doDisplayFieldNode(uint16_t index, uint16_t type) {
    ptree setting;
    setting.add_child("DATA", doNode(0, "INDEX", index));
    setting.add_child("DATA", doNode(1, "TYPE", type));
    ptree field;
    field.add_child("EXERCISE_MODES_DISP_FIELD_SETTING", setting);
    return field;
}

// `index` is the record's place within its parent node, not a display field's index. The value is
// stored as decimal text, the form readDataValue parses.
DisplayNode::ptree DisplayNode::doNode(uint16_t index, const std::string& name, uint16_t value) {
    ptree data;
    data.put("INDEX", index);
    data.put("NAME", name);
    data.put("TYPE", "uint16");
    data.put("VALUE", value);
    return data;
}

DisplayNode::ptree DisplayNode::doDataNode(const std::string& name, uint16_t value) {
    ptree node;
    node.add_child("DATA", doNode(0, name, value));
    return node;
}

// For the listed types setFields leaves index 0 unused. The JSON constructor passes its indices
// explicitly and does not ask here.
int DisplayNode::firstFieldIndex() const {
    switch (mDisplayType) {
        case 17:
        case 18:
        case 31:
        case 39:
        case 45:
        case 46:
        case 47:
        case 65:
            return 1;
        default:
            return 0;
    }
}

}  // namespace Vellum
