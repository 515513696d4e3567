#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/Json.h"

namespace Vellum {

class FieldMapping;

// One display record of a custom mode's device tree, in its full form: the setting node with
// panel id and display type, then one node per field with its index, its field type and the
// shortcuts offered at that place.
class DisplayNode {
public:
    using ptree = boost::property_tree::ptree;

    DisplayNode(int panelId, int displayType);
    // A user display: the single, two- and three-field templates (panels 262, 261, 260) take
    // their fields from the JSON list; every other panel gets none.
    DisplayNode(int panelId, int displayType, const ltjson::Json& fields, FieldMapping& mapping);

    void addField(int index, int type);
    // One field per type, numbered from the display type's first index, then a shortcut field
    // offering the shortcut types.
    void setFields(const std::vector<int>& fieldTypes, const std::vector<int>& shortcutTypes);
    // The shortcut field of a user display, offering the choices of its "Bottom" field.
    void addShortcut(int index, const ltjson::Json& fields, FieldMapping& mapping);

    // The first field whose "ID" is that position; null when there is none.
    static const ltjson::Json& getTopField(const ltjson::Json& fields);
    static const ltjson::Json& getCenterField(const ltjson::Json& fields);
    static const ltjson::Json& getBottomField(const ltjson::Json& fields);

    // Where the display type's field numbering starts: 1 for some chart and fixed displays.
    int firstFieldIndex() const;

    const ptree& node() const { return mNode; }

private:
    static ptree doDisplaySettingNode(uint16_t panelId, uint16_t displayType);
    static ptree doDisplayFieldNode(uint16_t index, uint16_t type);
    static ptree doNode(uint16_t index, const std::string& name, uint16_t value);
    static ptree doDataNode(const std::string& name, uint16_t value);

    int mDisplayType;
    ptree mNode;
};

}  // namespace Vellum
