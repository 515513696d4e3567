/*
 * Lays out the fixed displays of a custom mode as property tree nodes and decides which ones a
 * device gets. The displays are constant Layout tables; the create methods pass one to build,
 * which writes the template setting and then the fields, in the form the device's options call
 * for. The selectors test options, and in one case the model, then append the chosen displays in
 * the order of their calls. matchCustomModeConfig adds software version conditions to some of the
 * Rambler choices. The device pointer is the only state the methods share, and it must be valid
 * whenever one runs.
 */
#include "legacy/wrendisplays/WrenDisplayBuilder.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/wrendisplays/DataRecord.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

// Marks a field that carries a list of shortcut types. In the tables below the fields of this type
// have a non-empty list and the others an empty one; build goes by the list alone and does not
// look at the type.
constexpr std::uint16_t kFtShortcut = 0;

// position goes into the tree as INDEX. It is given, not derived from the place in the list, so
// some layouts count from 0 and others from 1.
struct Field {
    std::uint16_t position;
    std::uint16_t type;
    std::vector<std::uint16_t> shortcuts;
};

// One fixed display: its template in both forms, its display type and its fields.
struct Layout {
    std::uint16_t templateId;
    const char* templateName;
    std::uint16_t displayType;
    std::vector<Field> fields;
};

// This calls the three-argument dataRecord, which writes the number as decimal text under the type
// "uint16": 260 becomes "260".
void appendRecord(ptree& node, int index, const char* name, std::uint16_t value) {
    node.push_back(ptree::value_type("DATA", dataRecord(index, name, value)));
}

// A fresh tree filled by `build`, appended as a new display after those already in the list.
template <typename Build>
void appendDisplay(ptree& displays, Build build) {
    ptree display;
    build(display);
    // add_child adds a further child even when the key exists, while put_child would replace the
    // display already there. The list therefore keeps the order of the calls.
    displays.add_child("EXERCISE_MODES_DISPLAY", display);
}

const Layout kInterval{260,
                       "PID_RUNNER_GPS_TEMPLATE_4",
                       50,
                       {{0, 62, {}}, {1, 61, {}}, {2, kFtShortcut, {5, 10, 21, 11, 28}}}};
const Layout kSwimmingDrill{
    292, "PID_RUNNER_GPS_TEMPLATE_23_DRILL", 70, {{0, 66, {}}, {1, 83, {}}, {2, 81, {}}}};
const Layout kGuidance{
    295, "PID_RUNNER_GPS_TEMPLATE_GUIDANCE", 15, {{0, 162, {}}, {1, 161, {}}, {2, 160, {}}}};
const Layout kMap{336, "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 7, {}};

// Indexed by CompassDisplayType, so the rows must stay in the order of the enum: 0 normal, 1 mils,
// 2 mils for Rambler, 3 cardinal. The two mils rows differ only in shortcut 8, which the Rambler
// row lacks. Rows 0 and 3 share template 273 and are told apart by display type, 4 against 34, and
// by their fields.
const Layout kCompass[] = {
    {273,
     "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
     4,
     {{0, 8, {}}, {1, 8, {}}, {2, kFtShortcut, {16, 1, 65534}}}},
    {291,
     "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
     5,
     {{0, 8, {}}, {1, 40, {}}, {2, kFtShortcut, {16, 8, 1, 65534}}}},
    {291,
     "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
     5,
     {{0, 8, {}}, {1, 40, {}}, {2, kFtShortcut, {16, 1, 65534}}}},
    {273,
     "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
     34,
     {{0, 8, {}}, {1, 16, {}}, {2, kFtShortcut, {8, 1, 65534}}}},
};

const Layout kClockOB{
    305,
    "PID_RUNNER_GPS_TEMPLATE_OB_T",
    19,
    {{1, 189, {}}, {2, 1, {}}, {3, kFtShortcut, {132, 2, 6, 133, 167, 68, 27, 156}}}};
// Shares template 260 with kInterval, kAltiOB, kHunt, kCatch and kDevEngine1. In the legacy form,
// which drops the display type, only the fields tell these apart.
const Layout kBaroOB{260,
                     "PID_RUNNER_GPS_TEMPLATE_4",
                     32,
                     {{1, 184, {}}, {2, 7, {}}, {3, kFtShortcut, {13, 132, 18}}}};
const Layout kAltiOB{260,
                     "PID_RUNNER_GPS_TEMPLATE_4",
                     31,
                     {{1, 183, {}}, {2, 6, {}}, {3, kFtShortcut, {13, 132, 134}}}};
const Layout kNavi{290,
                   "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION",
                   6,
                   {{0, 24, {}}, {1, 25, {}}, {2, kFtShortcut, {50, 26, 16}}}};
// The three graph layouts share template 257, so their display types 18, 17 and 65 and their
// fields make the difference.
const Layout kBaroGraphOB{
    257, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 18, {{1, 184, {}}, {2, 14, {}}, {3, 7, {}}}};
const Layout kAltiGraphOB{
    257, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 17, {{1, 183, {}}, {2, 15, {}}, {3, 6, {}}}};
const Layout kAltigraph{
    257, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 65, {{1, 195, {}}, {2, 196, {}}, {3, 197, {}}}};
const Layout kHunt{
    260, "PID_RUNNER_GPS_TEMPLATE_4", 46, {{1, 222, {}}, {2, 218, {}}, {3, 221, {}}}};
const Layout kCatch{
    260, "PID_RUNNER_GPS_TEMPLATE_4", 47, {{1, 219, {}}, {2, 220, {}}, {3, 221, {}}}};
const Layout kMoonPhase{
    307, "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", 39, {{1, 214, {}}, {2, 215, {}}, {3, 132, {}}}};
const Layout kMoonShape{
    308, "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE", 45, {{1, 214, {}}, {2, 216, {}}, {3, 217, {}}}};
const Layout kSwimmingStyle{
    272, "PID_RUNNER_GPS_TEMPLATE_10_INPUT", 60, {{0, 64, {}}, {1, 65, {}}, {2, 82, {}}}};
const Layout kNaviInfo{306,
                       "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO",
                       25,
                       {{1, 50, {}}, {2, 25, {}}, {3, 193, {}}}};
const Layout kDeveloper{512, "PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 9, {{0, 2, {}}, {1, 1, {}}}};
const Layout kDevEngine1{260,
                         "PID_RUNNER_GPS_TEMPLATE_4",
                         10,
                         {{0, 82, {}}, {1, 95, {}}, {2, kFtShortcut, {84, 1, 5, 10, 11}}}};

// The common shape of every fixed display. Watches without typed displays take the template's
// value name alone and no display type.
void build(ptree& display, const Layout& layout, bool legacy) {
    // The legacy setting is one text value, while the typed one is a subtree of two DATA records.
    // Code that reads the key has to expect either.
    if (legacy) {
        display.put("EXERCISE_MODES_DISP_SETTING", std::string(layout.templateName));
    } else {
        ptree setting;
        appendRecord(setting, 0, "TEMPLATE", layout.templateId);
        appendRecord(setting, 1, "TYPE", layout.displayType);
        display.put_child("EXERCISE_MODES_DISP_SETTING", setting);
    }
    for (const Field& field : layout.fields) {
        ptree node;
        ptree setting;
        appendRecord(setting, 0, "INDEX", field.position);
        appendRecord(setting, 1, "TYPE", field.type);
        node.add_child("EXERCISE_MODES_DISP_FIELD_SETTING", setting);
        // Each shortcut is a node of its own with a single record, so the record's index is 0
        // every time, and the order of the nodes alone carries the order of the shortcuts.
        for (const std::uint16_t shortcut : field.shortcuts) {
            ptree item;
            appendRecord(item, 0, "TYPE", shortcut);
            node.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT", item);
        }
        display.add_child("EXERCISE_MODES_DISP_FIELD", node);
    }
}

bool legacyForm(NspEndDevice& device) {
    return device.hasOption("legacy.no_exercise_display_type");
}

// getESWVersion packs major in bits 0-7, minor in 8-15 and the third number in 16-31.
NspVersion unpackVersion(std::uint32_t packed) {
    // The masks take the two low bytes and the shift takes the upper half: 0x000A0201 unpacks to
    // 1, 2 and 10.
    return NspVersion(static_cast<std::uint8_t>(packed & 0xFF),
                      static_cast<std::uint8_t>((packed >> 8) & 0xFF),
                      static_cast<std::uint16_t>(packed >> 16));
}

// The whole name must match, including case; a longer name that starts with one of these does not
// count.
bool isAltigraphModel(const std::string& model) {
    for (const char* name : {"Kestrel", "Bunting", "Avocet", "Moa"})
        if (model == name) return true;
    return false;
}

}  // namespace

// ---- Builders

bool WrenDisplayBuilder::createCustomModeIntervalDisplay(ptree& display) {
    // The other create methods follow this pattern with their own layout. build adds field nodes
    // to whatever the tree holds, so display has to come in empty; a second run on the same tree
    // would double its fields.
    build(display, kInterval, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeSwimmingDrillDisplay(ptree& display) {
    build(display, kSwimmingDrill, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeGuidanceDisplay(ptree& display) {
    build(display, kGuidance, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeMapDisplay(ptree& display) {
    build(display, kMap, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModesClockOBDisplay(ptree& display) {
    build(display, kClockOB, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModesBaroOBDisplay(ptree& display) {
    build(display, kBaroOB, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModesAltiOBDisplay(ptree& display) {
    build(display, kAltiOB, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeBaroGraphOBDisplay(ptree& display) {
    build(display, kBaroGraphOB, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeAltiGraphOBDisplay(ptree& display) {
    build(display, kAltiGraphOB, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeAltigraphDisplay(ptree& display) {
    build(display, kAltigraph, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeHuntDisplay(ptree& display) {
    build(display, kHunt, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeCatchDisplay(ptree& display) {
    build(display, kCatch, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeMoonPhaseDisplay(ptree& display) {
    build(display, kMoonPhase, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeMoonShapeDisplay(ptree& display) {
    build(display, kMoonShape, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeSwimmingStyleDisplay(ptree& display) {
    build(display, kSwimmingStyle, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModesNaviInfoDisplay(ptree& display) {
    build(display, kNaviInfo, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeDeveloperDisplay(ptree& display) {
    build(display, kDeveloper, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeDevEngineDisplay1(ptree& display) {
    build(display, kDevEngine1, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeNaviDisplay(ptree& display, bool /*flag*/) {
    build(display, kNavi, legacyForm(*mpDevice));
    return true;
}

bool WrenDisplayBuilder::createCustomModeCompassDisplay(ptree& display, CompassDisplayType type) {
    // kCompass has four rows, so a larger value must not reach the index. The result is still
    // true, and a caller that appends the tree then adds a display node with nothing in it.
    if (type > COMPASS_CARDINAL) return true;
    build(display, kCompass[type], legacyForm(*mpDevice));
    return true;
}

// ---- Selectors

bool WrenDisplayBuilder::addCustomModeFixedDisplays(ptree& displays) {
    // This option replaces the general list altogether, so the legacy compass and map options
    // tested below have no effect on such a device.
    if (mpDevice->hasOption("custommodeconfig.ramblerDisplays")) {
        addCustomModeFixedDisplaysForRambler(displays);
        return true;
    }

    // More than the compass hangs on this option: it also takes out the navigation display and the
    // altigraph.
    if (mpDevice->hasOption("legacy.no_exercise_compass")) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add exercise "
                     "compass for legacy support (%s)",
                     mpDevice->getClassName().c_str());
    } else {
        // The order of these calls is the order in the mode. A Kestrel with both legacy options
        // unset and the interval and guidance options set gets seven displays: normal compass,
        // mils compass, navigation, altigraph, map, interval and guidance.
        appendDisplay(displays,
                      [this](ptree& d) { createCustomModeCompassDisplay(d, COMPASS_NORMAL); });
        appendDisplay(displays,
                      [this](ptree& d) { createCustomModeCompassDisplay(d, COMPASS_MILS); });
        appendDisplay(displays, [this](ptree& d) { createCustomModeNaviDisplay(d, false); });
        if (isAltigraphModel(mpDevice->getModel()))
            appendDisplay(displays, [this](ptree& d) { createCustomModeAltigraphDisplay(d); });
    }

    if (mpDevice->hasOption("legacy.no_exercise_map")) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add exercise "
                     "map for legacy support (%s)",
                     mpDevice->getClassName().c_str());
    } else {
        appendDisplay(displays, [this](ptree& d) { createCustomModeMapDisplay(d); });
    }

    if (mpDevice->hasOption("custommodeconfig.intervaltimer")) {
        appendDisplay(displays, [this](ptree& d) { createCustomModeIntervalDisplay(d); });
    } else {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add interval "
                     "display for legacy support (%s)",
                     mpDevice->getClassName().c_str());
    }

    if (mpDevice->hasOption("custommodeconfig.guidance"))
        appendDisplay(displays, [this](ptree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

bool WrenDisplayBuilder::addCustomModeFixedDisplaysForSwimming(ptree& displays) {
    // A swimming mode gets at most three fixed displays, in the order interval, drill, guidance.
    // The compass, the map and the Rambler option play no part here.
    if (mpDevice->hasOption("custommodeconfig.intervaltimer")) {
        appendDisplay(displays, [this](ptree& d) { createCustomModeIntervalDisplay(d); });
    } else {
        // The same text as the general selector's.
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add interval "
                     "display for legacy support (%s)",
                     mpDevice->getClassName().c_str());
    }
    if (!mpDevice->hasOption("legacy.no_swimming"))
        appendDisplay(displays, [this](ptree& d) { createCustomModeSwimmingDrillDisplay(d); });
    if (mpDevice->hasOption("custommodeconfig.guidance"))
        appendDisplay(displays, [this](ptree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

bool WrenDisplayBuilder::addCustomModeFixedDisplaysForRambler(ptree& displays) {
    // Nine displays are added whatever the options say and six more depend on them, so the list
    // grows by 9 to 15. Optional displays stand before and between the others, so adding one
    // shifts the positions of those after it.
    if (matchCustomModeConfig("custommodeconfig.ramblerDisplays.huntingFishing")) {
        appendDisplay(displays, [this](ptree& d) { createCustomModeHuntDisplay(d); });
        appendDisplay(displays, [this](ptree& d) { createCustomModeCatchDisplay(d); });
    }
    appendDisplay(displays, [this](ptree& d) { createCustomModeMapDisplay(d); });
    appendDisplay(displays,
                  [this](ptree& d) { createCustomModeCompassDisplay(d, COMPASS_NORMAL); });
    // The Rambler mils variant takes the place that COMPASS_MILS has in the general list.
    appendDisplay(displays,
                  [this](ptree& d) { createCustomModeCompassDisplay(d, COMPASS_MILS_RAMBLER); });
    if (matchCustomModeConfig("custommodeconfig.ramblerDisplays.cardinalCompass"))
        appendDisplay(displays,
                      [this](ptree& d) { createCustomModeCompassDisplay(d, COMPASS_CARDINAL); });
    appendDisplay(displays, [this](ptree& d) { createCustomModesClockOBDisplay(d); });
    appendDisplay(displays, [this](ptree& d) { createCustomModesBaroOBDisplay(d); });
    appendDisplay(displays, [this](ptree& d) { createCustomModeBaroGraphOBDisplay(d); });
    appendDisplay(displays, [this](ptree& d) { createCustomModesAltiOBDisplay(d); });
    appendDisplay(displays, [this](ptree& d) { createCustomModeAltiGraphOBDisplay(d); });
    appendDisplay(displays, [this](ptree& d) { createCustomModeNaviDisplay(d, false); });
    // Here an option decides on the altigraph, not the model name as in the general list.
    if (matchCustomModeConfig("custommodeconfig.ramblerDisplays.altiGraph"))
        appendDisplay(displays, [this](ptree& d) { createCustomModeAltigraphDisplay(d); });
    if (matchCustomModeConfig("custommodeconfig.ramblerDisplays.moonCalendar")) {
        appendDisplay(displays, [this](ptree& d) { createCustomModeMoonPhaseDisplay(d); });
        appendDisplay(displays, [this](ptree& d) { createCustomModeMoonShapeDisplay(d); });
    }
    return true;
}

bool WrenDisplayBuilder::matchCustomModeConfig(const std::string& path) {
    if (!mpDevice->hasOption(path)) return false;
    const std::string matchPath = path + ".match";
    // An option without a match node has no conditions, so being set is enough.
    if (!mpDevice->hasOption(matchPath)) return true;

    // get_child throws on a missing path, which is why the match node is tested for first.
    const ptree& match = mpDevice->getOptions().get_child(ptree::path_type(matchPath, '.'));
    const NspVersion version = unpackVersion(mpDevice->getESWVersion());
    // Anything but version tests (a comment, an attribute, another element) is a condition
    // this service cannot judge, so the option counts as unset.
    for (const auto& child : match) {
        if (child.first != "swVersion") return false;
        NspVersion reference;
        reference.fromString(child.second.data());
        // A missing op attribute counts as "eq".
        const std::string op = child.second.get<std::string>("<xmlattr>.op", "eq");
        // The tests are joined by "and". The first one that fails ends the loop, so a malformed
        // version in a later element is not read and throws nothing. A match node with no children
        // passes.
        if (doesntMatch(op, version, reference)) return false;
    }
    return true;
}

}  // namespace Wren
}  // namespace Parley
