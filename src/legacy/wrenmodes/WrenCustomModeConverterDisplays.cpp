// The displays that the user chose, both ways: a service display (layout number and service
// field ids) and a device display (template, display type, fields with watch field types).
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/wrendisplays/DataRecord.h"
#include "legacy/wrenmodes/FieldMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

// Display types without value names: an exercise display, and one that needs a heart-rate belt.
constexpr std::uint16_t kDisplayTypeExercise = 10;
// Written only for a device with the rambler option and a display that asks for the belt. The
// readers of templates 257, 261 and 262 accept it beside type 10.
constexpr std::uint16_t kDisplayTypeExerciseHrBelt = 33;

// Templates.
constexpr std::uint16_t kTemplate1GGraph = 257;
// The template numbers must agree with BXmlIdMapping (260 is 0x0104 there), because one form of
// the display setting carries the number and the other the name.
constexpr std::uint16_t kTemplate4 = 260;
constexpr std::uint16_t kTemplate5 = 261;
constexpr std::uint16_t kTemplate6 = 262;

// Field types.
constexpr std::int32_t kFtShortcut = 0;
// Field records carry these numbers, not names. BXmlIdMapping could not supply them all: FT_TIME
// lost its number there, and 107 to 113, 173 and 176 have no row.
constexpr std::int32_t kFtTime = 1;
constexpr std::int32_t kFtTimer = 5;
constexpr std::int32_t kFtAlti = 6;
constexpr std::int32_t kFtBaro = 7;
constexpr std::int32_t kFtDistance = 10;
constexpr std::int32_t kFtTemperature = 13;
constexpr std::int32_t kFtBaroGraph = 14;
constexpr std::int32_t kFtRefAlti = 18;
constexpr std::int32_t kFtHeartRateCurr = 21;
constexpr std::int32_t kFtHeartRateGraph = 22;
constexpr std::int32_t kFtExerciseAltiGraph = 32;
constexpr std::int32_t kFtRuleEngine0 = 51;
constexpr std::int32_t kFtRuleEngine1 = 52;
constexpr std::int32_t kFtRuleEngine2 = 53;
constexpr std::int32_t kFtRuleEngine3 = 107;
constexpr std::int32_t kFtRuleEngine4 = 108;
// The graph numbers run on from 109 while their fields jump from 53 to 107, so no fixed offset
// links them: 51 goes with 109, but 107 with 112.
constexpr std::int32_t kFtRuleEngine0Graph = 109;
constexpr std::int32_t kFtRuleEngine1Graph = 110;
constexpr std::int32_t kFtRuleEngine2Graph = 111;
constexpr std::int32_t kFtRuleEngine3Graph = 112;
constexpr std::int32_t kFtRuleEngine4Graph = 113;
constexpr std::int32_t kFtActivityGraphFirst = 173;
constexpr std::int32_t kFtActivityGraphSecond = 176;

// One field of a display to be written. `position` becomes the INDEX record, but the converters
// back to the service pick fields by their place in the list, so a layout has to list its fields
// in order of position.
struct Field {
    int position;
    std::int32_t type;
    std::vector<std::int32_t> shortcuts;
};

// What one service display becomes on the watch. The number and the name must mean the same
// template, since the device's options decide which of them is written.
struct Layout {
    std::uint16_t templateId;
    const char* templateName;
    std::vector<Field> fields;
};

// The graph that goes with a field in layout 1, or 0 when it has none.
std::int32_t graphOf(std::int32_t type) {
    // 0 can stand for "no graph" because it is the shortcut type, and it lets the caller test the
    // result as a condition.
    switch (type) {
        case kFtAlti:
            return kFtExerciseAltiGraph;
        case kFtHeartRateCurr:
            return kFtHeartRateGraph;
        case kFtRuleEngine0:
            return kFtRuleEngine0Graph;
        case kFtRuleEngine1:
            return kFtRuleEngine1Graph;
        case kFtRuleEngine2:
            return kFtRuleEngine2Graph;
        case kFtRuleEngine3:
            return kFtRuleEngine3Graph;
        case kFtRuleEngine4:
            return kFtRuleEngine4Graph;
        default:
            return 0;
    }
}

// A shortcut id that is not a number throws ptree_bad_data: the whole save fails with it.
std::vector<std::int32_t> shortcutsOf(const ptree& service, const FieldMapping& mapping) {
    std::vector<std::int32_t> shortcuts;
    // Without "views" the list stays empty. An id that has no pair is kept as 65534 rather than
    // skipped, so the number of shortcuts always equals the number of views; views 20 and 19 give
    // types 1 and 13.
    if (const auto views = service.get_child_optional("views"))
        for (const auto& view : *views)
            shortcuts.push_back(mapping.getDeviceType(view.second.get_value<std::int32_t>()));
    return shortcuts;
}

// Chooses template and fields from the service's layout number. The pairing has to mirror the
// device-to-service converters below: a layout changed here alone would read back as another one
// or not at all.
Layout layoutOf(const ptree& service, const FieldMapping& mapping) {
    const auto mapped = [&service, &mapping](const char* key) {
        // A key that is absent or not a number counts as id 0, and id 0 has a pair, so the field
        // becomes type 6 and not the unknown type.
        return mapping.getDeviceType(service.get<std::int32_t>(key, 0));
    };
    switch (service.get<std::int32_t>("type", 0)) {
        case 1: {
            Layout layout{kTemplate1GGraph, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", {}};
            const std::int32_t first = mapped("row1");
            // The field and its graph go in together or not at all. Row id 11 is type 21 with
            // graph 22, which gives the fields 21, 22 and the timer 5.
            if (const std::int32_t graph = graphOf(first))
                layout.fields = {{0, first, {}}, {1, graph, {}}};
            layout.fields.push_back({2, kFtTimer, {}});
            return layout;
        }
        // Layout numbers and template names do not line up: layout 4 uses template 6, layout 5
        // template 4 and layout 6 template 5.
        case 4:
            return {kTemplate6, "PID_RUNNER_GPS_TEMPLATE_6", {{0, mapped("row1"), {}}}};
        case 5: {
            const std::int32_t first = mapped("row1");
            const std::int32_t second = mapped("row2");
            return {
                kTemplate4,
                "PID_RUNNER_GPS_TEMPLATE_4",
                {{0, first, {}}, {1, second, {}}, {2, kFtShortcut, shortcutsOf(service, mapping)}}};
        }
        case 6: {
            const std::int32_t first = mapped("row1");
            return {kTemplate5,
                    "PID_RUNNER_GPS_TEMPLATE_5",
                    {{0, first, {}}, {1, kFtShortcut, shortcutsOf(service, mapping)}}};
        }
        // A fixed display that ignores the row keys. Layouts 1, 8 and 9 share template 257, and
        // the three shortcuts on the last field are what tells this one apart when it is read.
        case 8:
            return {kTemplate1GGraph,
                    "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
                    {{0, kFtBaro, {}},
                     {1, kFtBaroGraph, {}},
                     {2, kFtShortcut, {kFtTemperature, kFtTime, kFtRefAlti}}}};
        // Also fixed; type 173 in the first field, with no shortcuts on the last, marks it for the
        // reader.
        case 9:
            return {kTemplate1GGraph,
                    "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
                    {{0, kFtActivityGraphFirst, {}},
                     {1, kFtActivityGraphSecond, {}},
                     {2, kFtDistance, {}}}};
        // Other layout numbers, or none, still yield a display, but one whose field is 65534. The
        // template 262 reader drops it, so it does not return to the service.
        default:
            return {kTemplate6,
                    "PID_RUNNER_GPS_TEMPLATE_6",
                    {{0, FieldMapping::kUnknownDeviceType, {}}}};
    }
}

// A record holding the text `name` in one of its children (its NAME, as the reader makes it).
bool isRecord(const ptree& record, const char* name) {
    // Compares the text of each child whatever its key, so the order inside a record does not
    // matter.
    for (const auto& child : record)
        if (child.second.data() == name) return true;
    return false;
}

std::uint16_t recordValue(const ptree& record) {
    // A value that is missing, not a number or above 65535 reads as 0.
    return record.get_optional<std::uint16_t>("VALUE").value_or(0);
}

void putViews(const std::vector<std::uint16_t>& shortcuts, const FieldMapping& mapping,
              ptree& display) {
    // Without shortcuts the display gets no "views" child at all, rather than an empty one.
    if (shortcuts.empty()) return;
    ptree views;
    // Uses add because put would overwrite the first "view" each time. A type without a service id
    // throws here, before "views" is attached.
    for (const std::uint16_t shortcut : shortcuts)
        views.add("view", mapping.getServiceId(shortcut));
    display.add_child("views", views);
}

}  // namespace

// ---- Service to device

bool WrenCustomModeConverter::convertSubTreeCustomModeDisplaysDisplay(const ptree& service,
                                                                      ptree& display) {
    const FieldMapping mapping;
    std::uint16_t displayType = kDisplayTypeExercise;
    // The device option is tested first, so on other watches the belt request has no effect.
    if (mpDevice->hasOption("custommodeconfig.ramblerDisplays") &&
        service.get<bool>("requiresHRBelt", false))
        displayType = kDisplayTypeExerciseHrBelt;

    // Runs before `display` is touched, so a shortcut id that throws leaves it empty.
    const Layout layout = layoutOf(service, mapping);

    // In this form the template's name is the text of the setting and the display type has no
    // place. When a template comes back without a type, the parser fills in kDisplayTypeExercise.
    if (mpDevice->hasOption("legacy.no_exercise_display_type")) {
        display.put_child("EXERCISE_MODES_DISP_SETTING", ptree(layout.templateName));
    } else {
        ptree setting;
        setting.push_back(ptree::value_type("DATA", dataRecord(0, "TEMPLATE", layout.templateId)));
        setting.push_back(ptree::value_type("DATA", dataRecord(1, "TYPE", displayType)));
        display.put_child("EXERCISE_MODES_DISP_SETTING", setting);
    }

    // Layout 6 with row1 11 and one view 20 writes two fields: INDEX 0 with TYPE 21, then INDEX 1
    // with TYPE 0 and a shortcut of TYPE 1.
    for (const Field& field : layout.fields) {
        ptree node;
        // Refers into `node`, so the node is handed to `display` only after its records are in.
        ptree& setting =
            node.push_back(ptree::value_type("EXERCISE_MODES_DISP_FIELD_SETTING", ptree()))->second;
        setting.push_back(ptree::value_type("DATA", dataRecord(0, "INDEX", field.position)));
        setting.push_back(ptree::value_type("DATA", dataRecord(1, "TYPE", field.type)));
        for (const std::int32_t shortcut : field.shortcuts) {
            ptree& item =
                node.push_back(ptree::value_type("EXERCISE_MODES_DISP_FIELD_SHORTCUT", ptree()))
                    ->second;
            item.push_back(ptree::value_type("DATA", dataRecord(0, "TYPE", shortcut)));
        }
        display.push_back(ptree::value_type("EXERCISE_MODES_DISP_FIELD", std::move(node)));
    }
    return true;
}

// ---- Device to service

bool WrenCustomModeConverter::convertDeviceCustomModeDisplaysToTree(const ptree& displays,
                                                                    ptree& mode) {
    // Collected apart and attached at the end: when one display fails, `mode` gets no "displays"
    // child.
    ptree list;
    for (const auto& child : displays) {
        if (child.first != "EXERCISE_MODES_DISPLAY") continue;
        ptree display;
        if (!convertDeviceCustomModeDisplayToTree(child.second, display)) return false;
        // An empty display is how the converters say "leave this one out" without failing the
        // load.
        if (!display.empty()) list.push_back(ptree::value_type("display", std::move(display)));
    }
    mode.add_child("displays", list);
    return true;
}

// Parses the display, then lets the template pick the converter. Only the 257 converter can return
// false, so only its result is passed on; the others skip what they cannot use. An unknown
// template leaves `display` empty, and the caller leaves it out.
bool WrenCustomModeConverter::convertDeviceCustomModeDisplayToTree(const ptree& device,
                                                                   ptree& display) {
    ExerciseModeDisplay parsed;
    if (!parseDeviceCustomModeDisplay(device, parsed)) return false;
    switch (parsed.templateId) {
        case kTemplate1GGraph:
            return convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(parsed,
                                                                                     display);
        case kTemplate4:
            convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(parsed, display);
            return true;
        case kTemplate5:
            convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(parsed, display);
            return true;
        case kTemplate6:
            convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(parsed, display);
            return true;
        default:
            return true;
    }
}

// Gathers settings and fields in tree order. An unexpected child of a display or of a field fails
// the parse, while an unknown record inside a setting is passed over.
bool WrenCustomModeConverter::parseDeviceCustomModeDisplay(const ptree& device,
                                                           ExerciseModeDisplay& parsed) {
    for (const auto& child : device) {
        if (child.first == "EXERCISE_MODES_DISP_SETTING") {
            // Resets what an earlier setting node gave, so with several of them the last counts as
            // a whole.
            parsed.templateId = 0;
            parsed.displayType = 0;
            // Separates a missing TYPE record from one whose value is 0; only the missing one gets
            // the default.
            bool typed = false;
            for (const auto& record : child.second) {
                if (isRecord(record.second, "TEMPLATE")) {
                    parsed.templateId = recordValue(record.second);
                } else if (isRecord(record.second, "TYPE")) {
                    parsed.displayType = recordValue(record.second);
                    typed = true;
                }
            }
            // The legacy form (a template without a type) is written for exercise displays.
            if (parsed.templateId != 0 && !typed) parsed.displayType = kDisplayTypeExercise;
        } else if (child.first == "EXERCISE_MODES_DISP_FIELD") {
            ExerciseModeDispField field;
            for (const auto& item : child.second) {
                if (item.first == "EXERCISE_MODES_DISP_FIELD_SETTING") {
                    for (const auto& record : item.second) {
                        if (isRecord(record.second, "INDEX"))
                            field.position = recordValue(record.second);
                        else if (isRecord(record.second, "TYPE"))
                            field.fieldType = recordValue(record.second);
                    }
                } else if (item.first == "EXERCISE_MODES_DISP_FIELD_SHORTCUT") {
                    // A shortcut node without a TYPE still counts, as 0. Field type 0 has no
                    // service id, so mapping it later throws.
                    std::uint16_t shortcut = 0;
                    for (const auto& record : item.second)
                        if (isRecord(record.second, "TYPE")) shortcut = recordValue(record.second);
                    field.shortcuts.push_back(shortcut);
                } else {
                    return false;
                }
            }
            parsed.fields.push_back(std::move(field));
        } else {
            return false;
        }
    }
    return true;
}

// The converters of templates 260, 261 and 262 drop a display with fewer fields than their
// layout has, rather than read past its field list.

bool WrenCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(
    const ExerciseModeDisplay& parsed, ptree& display) {
    // Here only the plain exercise type passes, unlike in the three converters below. The count
    // guards the reads of fields[0] to fields[2].
    if (parsed.displayType != kDisplayTypeExercise || getDisplayFieldCount(parsed) < 3) return true;
    const FieldMapping mapping;
    display.put("type", 5);
    // Type 12 becomes id 3, for example. An unpaired type throws and ends the load, where a wrong
    // display type or too few fields only drops the display.
    display.put("row1", mapping.getServiceId(parsed.fields[0].fieldType));
    display.put("row2", mapping.getServiceId(parsed.fields[1].fieldType));
    putViews(parsed.fields[2].shortcuts, mapping, display);
    return true;
}

bool WrenCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(
    const ExerciseModeDisplay& parsed, ptree& display) {
    if ((parsed.displayType != kDisplayTypeExercise &&
         parsed.displayType != kDisplayTypeExerciseHrBelt) ||
        getDisplayFieldCount(parsed) < 2)
        return true;
    const FieldMapping mapping;
    display.put("type", 6);
    display.put("row1", mapping.getServiceId(parsed.fields[0].fieldType));
    // Shortcuts come from the second field by place; its own type is not checked.
    putViews(parsed.fields[1].shortcuts, mapping, display);
    return true;
}

bool WrenCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(
    const ExerciseModeDisplay& parsed, ptree& display) {
    // The count must be tested before fields[0] is read. The 65534 test is needed because that
    // type does have a pair: without it, the placeholder for an unknown layout would come back as
    // a display with row id 23.
    if ((parsed.displayType != kDisplayTypeExercise &&
         parsed.displayType != kDisplayTypeExerciseHrBelt) ||
        getDisplayFieldCount(parsed) < 1 ||
        parsed.fields[0].fieldType == FieldMapping::kUnknownDeviceType)
        return true;
    const FieldMapping mapping;
    display.put("type", 4);
    display.put("row1", mapping.getServiceId(parsed.fields[0].fieldType));
    return true;
}

bool WrenCustomModeConverter::convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(
    const ExerciseModeDisplay& parsed, ptree& display) {
    // Tested before the field count, so a display of a foreign type is dropped whatever its
    // fields, while one of a known type with a wrong count fails the whole list.
    if (parsed.displayType != kDisplayTypeExercise &&
        parsed.displayType != kDisplayTypeExerciseHrBelt)
        return true;
    if (getDisplayFieldCount(parsed) != 3) return false;
    const std::size_t shortcuts = getDisplayFieldShortcutCount(parsed);
    // The fields are not mapped, as the layout is fixed. They could not be: shortcut type 18,
    // which the writer puts there, has no service id.
    if (shortcuts == 3) {
        display.put("type", 8);
        return true;
    }
    // One, two or more than three shortcuts match no layout of this template.
    if (shortcuts != 0) return false;
    // Must come before the mapping: 173 is paired with service id 71, so this display would
    // otherwise read as layout 1 with row id 71.
    if (parsed.fields[0].fieldType == kFtActivityGraphFirst) {
        display.put("type", 9);
        return true;
    }
    const FieldMapping mapping;
    display.put("type", 1);
    // Only the first field is kept, since layoutOf derives the graph and the timer again: type 21
    // gives row id 11, which writes 21, 22 and 5.
    display.put("row1", mapping.getServiceId(parsed.fields[0].fieldType));
    return true;
}

std::size_t WrenCustomModeConverter::getDisplayFieldCount(const ExerciseModeDisplay& parsed) {
    return parsed.fields.size();
}

std::size_t WrenCustomModeConverter::getDisplayFieldShortcutCount(
    const ExerciseModeDisplay& parsed) {
    // Looks at the last field alone, where the layouts put their shortcuts. The test for empty is
    // needed because back() on an empty vector is undefined.
    return parsed.fields.empty() ? 0 : parsed.fields.back().shortcuts.size();
}

}  // namespace Wren
}  // namespace Parley
