/*
 * Fills a two-way table that pairs the value names of a BXml image with their numbers, and hands
 * out one shared copy of it. The constructor is a list of inserts into the base class's map, which
 * exists by then because the base constructor runs first. Since a number can be held once, the 98
 * rows leave 95 pairs: three later names lose their number to an earlier one. Callers take the
 * table from shared() and ask it by name or by number; for a refused name the lookup finds
 * nothing.
 */
#include "legacy/wrenmodes/BXmlIdMapping.h"

namespace Parley {
namespace Wren {

// The order counts where a number repeats: the first row keeps it.
BXmlIdMapping::BXmlIdMapping() {
    insert("MT_MAIN", 0x0001);
    insert("MT_EXERCISE", 0x0002);
    insert("MT_NONE", 0xFFFE);
    insert("FT_SHORTCUT", 0x0000);
    // Refused, because MT_MAIN holds 1 already; the next row loses 2 to MT_EXERCISE in the same
    // way. So findName(1) answers MT_MAIN, and number("FT_TIME") throws.
    insert("FT_TIME", 0x0001);
    insert("FT_TIME_SEC", 0x0002);
    insert("FT_DATE", 0x0003);
    insert("FT_WEEKDAY", 0x0004);
    insert("FT_TIMER", 0x0005);
    insert("FT_ALTI", 0x0006);
    insert("FT_BARO", 0x0007);
    insert("FT_COMPASS", 0x0008);
    insert("FT_HEART_RATE_AVG", 0x0009);
    insert("FT_DISTANCE", 0x000A);
    insert("FT_VELOCITY", 0x000B);
    insert("FT_AVGSPEED", 0x000C);
    insert("FT_TEMPERATURE", 0x000D);
    insert("FT_BARO_GRAPH", 0x000E);
    insert("FT_ALTI_GRAPH", 0x000F);
    insert("FT_COMPASSCARDINAL", 0x0010);
    insert("FT_TOTAL_CALORIES", 0x0011);
    insert("FT_REF_ALTI", 0x0012);
    insert("FT_ENERGY_SYMBOL", 0x0013);
    insert("FT_HEART_RATE_PEAK", 0x0014);
    insert("FT_HEART_RATE_CURR", 0x0015);
    insert("FT_HEART_RATE_GRAPH", 0x0016);
    insert("FT_CADENCE", 0x0017);
    insert("FT_NAVI_ARROW", 0x0018);
    insert("FT_NAVI_DISTANCE", 0x0019);
    insert("FT_NAVI_DIRECTION", 0x001A);
    insert("FT_DUAL_TIME", 0x001B);
    insert("FT_PACE", 0x001C);
    insert("FT_AVG_PACE", 0x001D);
    insert("FT_RECOVERY_TIME", 0x001E);
    insert("FT_TE", 0x001F);
    insert("FT_EXERCISE_ALTI_GRAPH", 0x0020);
    insert("FT_RULE_ENGINE_0", 0x0033);
    insert("FT_RULE_ENGINE_1", 0x0034);
    insert("FT_RULE_ENGINE_2", 0x0035);
    insert("FT_STOPWATCH_ABC", 0x0036);
    insert("FT_SW_ABC_LAP_TIME", 0x0037);
    insert("FT_SW_ABC_LAP", 0x0038);
    insert("FT_SW_TIME", 0x0039);
    insert("FT_DEVELOPER_TITLE", 0x003A);
    insert("FT_TEXT_ADJUST", 0x003B);
    insert("FT_CALIBRATED_DISTANCE", 0x003C);
    insert("FT_INTERVAL_VALUE", 0x003D);
    insert("FT_INTERVAL_TITLE", 0x003E);
    insert("FT_SPLIT_LAP_DISTANCE", 0x003F);
    insert("FT_SWIM_STYLE_TITLE", 0x0040);
    // From 0x0040 to 0x006A the rows use even numbers alone, so findName has nothing for the odd
    // ones between, such as 0x0041.
    insert("FT_DRILL_TITLE", 0x0042);
    insert("FT_BATTERY_CHARGE", 0x0044);
    insert("FT_SPORT_LAP_STOPWATCH", 0x0046);
    insert("FT_SPORT_LAP_AVGSPEED", 0x0048);
    insert("FT_BIKE_POWER_AVG", 0x004A);
    insert("FT_BIKE_POWER_10S", 0x004C);
    insert("FT_BIKE_POWER_LAP", 0x004E);
    insert("FT_BIKE_POWER_LAP_MAX", 0x0050);
    insert("FT_SWIM_STYLE", 0x0052);
    insert("FT_SWIM_STROKES", 0x0054);
    insert("FT_SWIM_PACE", 0x0056);
    insert("FT_SWIM_AVG_PACE", 0x0058);
    insert("FT_SWIM_LAP_DISTANCE", 0x005A);
    insert("FT_SWIM_LAP_RATE", 0x005C);
    insert("FT_SWIM_LAP_SWOLF", 0x005E);
    insert("FT_SWIM_POOL_STROKES", 0x0060);
    insert("FT_SWIM_POOL_PACE", 0x0062);
    insert("FT_SWIM_INT_TIME", 0x0064);
    insert("FT_SWIM_INT_STROKES", 0x0066);
    insert("FT_SWIM_INT_PACE", 0x0068);
    insert("FT_SWIM_REST_TIME", 0x006A);
    insert("PID_RUNNER_GPS_TEMPLATE_1", 0x0100);
    insert("PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 0x0101);
    insert("PID_RUNNER_GPS_TEMPLATE_2", 0x0102);
    insert("PID_RUNNER_GPS_TEMPLATE_3", 0x0103);
    insert("PID_RUNNER_GPS_TEMPLATE_4", 0x0104);
    insert("PID_RUNNER_GPS_TEMPLATE_5", 0x0105);
    insert("PID_RUNNER_GPS_TEMPLATE_6", 0x0106);
    insert("PID_RUNNER_GPS_TEMPLATE_7_WAYPOINT", 0x0107);
    insert("PID_RUNNER_GPS_TEMPLATE_8_LOCATION", 0x0108);
    insert("PID_RUNNER_GPS_TEMPLATE_9_WAYPOINT_NAME", 0x0109);
    // The hex digits copy the decimal number in the name: template 9 at 0x0109 is followed by 10
    // at 0x0110, and 0x010A to 0x010F have no row.
    insert("PID_RUNNER_GPS_TEMPLATE_10_INPUT", 0x0110);
    insert("PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 0x0111);
    insert("PID_RUNNER_GPS_TEMPLATE_12_SETTINGS", 0x0112);
    insert("PID_RUNNER_GPS_TEMPLATE_13_TWOWAY_CHOICE", 0x0113);
    insert("PID_RUNNER_GPS_TEMPLATE_14_ONEWAY_CHOICE", 0x0114);
    insert("PID_RUNNER_GPS_TEMPLATE_15_ADJUST", 0x0115);
    insert("PID_RUNNER_GPS_TEMPLATE_16_LOADING", 0x0116);
    insert("PID_RUNNER_GPS_TEMPLATE_17_POPUP", 0x0117);
    insert("PID_RUNNER_GPS_TEMPLATE_18_MEMORY", 0x0118);
    insert("PID_RUNNER_GPS_TEMPLATE_19_MODE_TITLE", 0x0119);
    insert("PID_RUNNER_GPS_TEMPLATE_20_CALIBRATION", 0x0120);
    insert("PID_RUNNER_GPS_TEMPLATE_21_UTMMGRS_LOCATION", 0x0121);
    insert("PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 0x0122);
    insert("PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 0x0123);
    insert("PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 0x0150);
    insert("PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 0x0200);
    // MT_NONE took 0xFFFE at the top, so this row is refused too, and 65534 reads back as MT_NONE.
    insert("PID_RUNNER_GPS_TEMPLATE_NONE", 0xFFFE);
}

const BXmlIdMapping& BXmlIdMapping::shared() {
    // Built on the first call; the language runs this initialisation once even when several
    // threads arrive together.
    static const BXmlIdMapping table;
    return table;
}

}  // namespace Wren
}  // namespace Parley
