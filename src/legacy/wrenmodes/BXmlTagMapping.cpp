/*
 * Fills the table of tag names and tag numbers for a BXml image and hands out one shared instance.
 * Its numbers are a space of their own: 0x0101 is EXERCISE_MODES_MODE here but a display template
 * in BXmlIdMapping, so the two tables cannot be merged or swapped.
 */
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace Parley {
namespace Wren {

BXmlTagMapping::BXmlTagMapping() {
    insert("DEVICE_DETAIL", 0x0002);
    insert("FIRMWARE", 0x0010);
    insert("FIRMWARE_DEVICE_INFO", 0x0011);
    insert("HW_DETAILS", 0x0020);
    insert("HW_DETAILS_SUPPORTED_DEVICES", 0x0021);
    insert("HW_DETAILS_DEVICE", 0x0022);
    // Out of numeric order without effect: no name or number repeats in this list, so all 29 rows
    // are kept.
    insert("DEVICE_CUSTOM", 0x0003);
    insert("EXERCISE_MODES", 0x0100);
    insert("EXERCISE_MODES_MODE", 0x0101);
    insert("EXERCISE_MODES_SETTING", 0x0102);
    insert("EXERCISE_MODES_SETTING_NAME_LEN64", 0x0103);
    insert("EXERCISE_MODES_DISPLAYS", 0x0105);
    insert("EXERCISE_MODES_DISPLAY", 0x0106);
    insert("EXERCISE_MODES_DISP_SETTING", 0x0107);
    insert("EXERCISE_MODES_DISP_FIELD", 0x0108);
    insert("EXERCISE_MODES_DISP_FIELD_SETTING", 0x0109);
    insert("EXERCISE_MODES_DISP_FIELD_SHORTCUT", 0x010A);
    insert("EXERCISE_MODES_TYPE", 0x010B);
    insert("EXERCISE_MODES_RULES", 0x010C);
    insert("EXERCISE_MODES_RULE", 0x010D);
    insert("EXERCISE_MODES_TIMESTAMPS", 0x01FF);
    insert("SPORT_MODES", 0x0200);
    insert("SPORT_MODE", 0x0210);
    insert("SPORT_MODE_SETTING_NAME", 0x0212);
    insert("SPORT_MODE_SETTING_NAME_LEN64", 0x0215);
    insert("SPORT_MODE_ACTIVITY_ID", 0x0213);
    insert("SPORT_MODE_EXERCISE", 0x0214);
    insert("SPORT_MODE_GROUP_ID", 0x02FE);
    insert("SPORT_MODE_TIMESTAMP", 0x02FF);
}

const BXmlTagMapping& BXmlTagMapping::shared() {
    // Built on the first call, once even if threads race for it.
    static const BXmlTagMapping table;
    return table;
}

}  // namespace Wren
}  // namespace Parley
