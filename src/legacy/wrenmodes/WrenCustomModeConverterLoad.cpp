// Device to service: the custom modes and sport modes of an image read from a watch are
// appended to the service tree.
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/common/DebugLog.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

// Falls back to `absent` both when the record has no VALUE and when its text does not parse as T,
// because get_optional gives none in either case. A malformed setting therefore becomes its
// default instead of throwing.
template <typename T>
T recordValue(const ptree& record, T absent) {
    return record.get_optional<T>("VALUE").value_or(absent);
}

// The lowest byte is the first number, the next byte the second, and the whole upper half the
// third: 0x00030201 gives "1.2.3". The longest result, "255.255.65535", fits well within the
// buffer.
std::string versionText(std::uint32_t packed) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(packed & 0xFF),
                  static_cast<int>((packed >> 8) & 0xFF), static_cast<int>(packed >> 16));
    return text;
}

}  // namespace

// Answers from the connected device's model and firmware version. The load stores the answer in
// mUtf8, and buildDeviceTree falls back to it for a service tree without a `device` node.
bool WrenCustomModeConverter::deviceUsesUtf8() const {
    return TarnDevice::supportsUtf8Encoding(mpDevice->getModel(),
                                            versionText(mpDevice->getESWVersion()));
}

// The pointer carries no length, and the reader is told kCustomModeImageSize, so the caller must
// supply a buffer of that many bytes. Modes are appended to `tree` as they are converted and are
// not taken back on failure, so after false the tree may hold part of the result.
bool WrenCustomModeConverter::convertDeviceToTree(const std::uint8_t* image, ptree& tree) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenCustomModeConverter::convertDeviceToTree start.");
    const std::string model = mpDevice->getModel();
    // Must be set before the reader is built and before the conversions below, since they pick the
    // setting and name tags by it.
    mUtf8 = deviceUsesUtf8();

    // Device bytes must not throw through the caller: a field type without a service id and a
    // record that does not read as its type end the conversion here.
    try {
        const BXmlConverter reader{mUtf8, model, &BXmlTagMapping::shared(),
                                   &BXmlIdMapping::shared()};
        ptree deviceTree;
        if (reader.convertBinaryToTree(image, deviceTree, kCustomModeImageSize) == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "BXmlConverter::convertBinaryToTree failed");
            return false;
        }
        // Custom modes go first: converting their settings fills mModeIdByIndex, which the sport
        // modes then need to resolve their exercises.
        if (!convertDeviceCustomModeToTree(deviceTree, tree)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenCustomModeConverter::convertDeviceCustomModeToTree failed");
            return false;
        }
        if (!convertDeviceSportModeToTree(deviceTree, tree)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "WrenCustomModeConverter::convertDeviceSportModeToTree failed");
            return false;
        }
    } catch (const std::out_of_range& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenCustomModeConverter::convertDeviceToTree failed: %s", error.what());
        return false;
    } catch (const boost::property_tree::ptree_error& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenCustomModeConverter::convertDeviceToTree failed: %s", error.what());
        return false;
    }
    return true;
}

// An image without EXERCISE_MODES is an error here, whereas one without sport modes is accepted by
// convertDeviceSportModeToTree.
bool WrenCustomModeConverter::convertDeviceCustomModeToTree(ptree& deviceTree, ptree& tree) {
    const auto modes = deviceTree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    if (!modes) return false;
    // Positions are taken from the size of this map, so it must start empty for each load;
    // leftover entries would shift every index.
    mModeIdByIndex.clear();

    const char* settingTag = mUtf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
    for (const auto& child : *modes) {
        // The node also has children that are not modes, such as EXERCISE_MODES_TYPE, which the
        // save side writes beside them.
        if (child.first != "EXERCISE_MODES_MODE") continue;
        ptree mode;
        bool hadRules = false;
        for (const auto& item : child.second) {
            if (item.first == settingTag) {
                convertDeviceCustomModeSettingToTree(item.second, mode);
            } else if (item.first == "EXERCISE_MODES_DISPLAYS") {
                // Of the three converters called here, this is the one whose result can stop the
                // load; the settings and rules converters return true on every path.
                if (!convertDeviceCustomModeDisplaysToTree(item.second, mode)) return false;
            } else if (item.first == "EXERCISE_MODES_RULES") {
                convertDeviceCustomModeRulesToTree(item.second, mode);
                hadRules = true;
            }
        }
        // A mode without rules still gets an empty `rulelist`, because the way back fetches that
        // child without a default when the device has the ruleconfig option, and a missing one
        // would throw.
        if (!hadRules) mode.add("rulelist", "");
        tree.add_child("custom_modes.custom_mode", mode);
    }
    return true;
}

bool WrenCustomModeConverter::convertDeviceSportModeToTree(ptree& deviceTree, ptree& tree) {
    const auto sportModes = deviceTree.get_child_optional("DEVICE_CUSTOM.SPORT_MODES");
    // A watch without sport modes is valid, so there is simply nothing to append.
    if (!sportModes || sportModes->empty()) return true;

    const char* nameTag = mUtf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
    for (const auto& child : *sportModes) {
        ptree sportMode;
        // The layout is nested three deep: a container named after its kind, the data records in
        // it, and the fields of each record. The kind comes from the container, so a record's own
        // NAME is not consulted.
        for (const auto& recordNode : child.second) {
            const std::string& kind = recordNode.first;
            for (const auto& record : recordNode.second) {
                for (const auto& value : record.second) {
                    if (value.first != "VALUE") continue;
                    if (kind == nameTag) {
                        sportMode.add("name", value.second.data());
                    } else if (kind == "SPORT_MODE_ACTIVITY_ID") {
                        sportMode.add("activityid", value.second.data());
                    } else if (kind == "SPORT_MODE_EXERCISE") {
                        // Throws ptree_bad_data for a value that is no 16-bit number.
                        const auto index = value.second.get_value<std::uint16_t>();
                        // The watch refers to an exercise by the position of its custom mode, the
                        // service by id. With modes of ids 70001 and 70002 read in that order,
                        // index 1 becomes 70002.
                        const auto found = mModeIdByIndex.find(index);
                        // A position that matches no mode fails the whole load, while the save
                        // side logs an unknown id and skips just that exercise.
                        if (found == mModeIdByIndex.end()) {
                            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                                         "[%s] %s: CustomModeId %d not found", mName.c_str(),
                                         "convertDeviceSportModeToTree", index);
                            return false;
                        }
                        sportMode.add("exercise", found->second);
                    }
                }
            }
        }
        // No record is consulted for visibility; every sport mode read from a watch is marked
        // visible.
        sportMode.put("isvisible", "1");
        tree.add_child("sport_modes.sport_mode", sportMode);
    }
    return true;
}

bool WrenCustomModeConverter::convertDeviceCustomModeRulesToTree(const ptree& rules, ptree& mode) {
    ptree list;
    for (const auto& child : rules) {
        if (child.first != "EXERCISE_MODES_RULE") continue;
        ptree rule;
        for (const auto& record : child.second) {
            if (record.first != "DATA") continue;
            for (const auto& item : record.second) {
                // A record is recognised by the text of its fields, not by their keys: the field
                // holding "RULEIDX" selects the branch, and the number is then taken from VALUE of
                // the same record.
                const std::string& text = item.second.data();
                if (text == "RULEIDX") {
                    rule.add("index", recordValue<std::uint16_t>(record.second, 0));
                } else if (text == "USERULE") {
                    const auto use = record.second.get_optional<std::uint16_t>("VALUE");
                    // Exactly 1 means true; a missing, unreadable or other number gives "false".
                    // The save side reads `displayed` when a rule has no `shown`.
                    rule.add("displayed", use && *use == 1 ? "true" : "false");
                } else if (text == "LOGRULE") {
                    const auto log = record.second.get_optional<std::uint16_t>("VALUE");
                    rule.add("logged", log && *log == 1 ? "true" : "false");
                }
            }
        }
        list.add_child("rule", rule);
    }
    mode.add_child("rulelist", list);
    return true;
}

// Besides the load, keepSettingValuesAsRead calls this to compare two sets of records by what they
// read as. Each call also registers a mode in mModeIdByIndex, which is why that caller saves the
// map and restores it afterwards. Values for features the device lacks are left out of the result.
bool WrenCustomModeConverter::convertDeviceCustomModeSettingToTree(const ptree& setting,
                                                                   ptree& mode) {
    const bool useHrLimits = mpDevice->hasOption("custommodeconfig.usehrlimits");
    const bool intervalTimer = mpDevice->hasOption("custommodeconfig.intervaltimer");
    const bool autoScrolling = mpDevice->hasOption("custommodeconfig.autoscrolling");
    const bool autoStart = mpDevice->hasOption("custommodeconfig.autostart");
    const bool autoPause = mpDevice->hasOption("custommodeconfig.autopause");
    const bool displayMode = mpDevice->hasOption("custommodeconfig.displaymode");
    const bool navigationSelection = mpDevice->hasOption("custommodeconfig.navigationselection");

    ptree settings;
    ptree usehw;
    ptree autolap;
    ptree hrlimits;
    ptree intervaltimer;
    ptree displaymode;
    ptree autopause;
    // The id arrives as two 16-bit halves in separate records and is joined after the loop, so
    // their order does not matter.
    std::uint32_t idLow = 0;
    std::uint32_t idHigh = 0;
    // Carries over from a type record to the length records after it, so the type must precede its
    // length. Until one is read, a length counts as a distance.
    std::uint16_t intervalType = 0;
    unsigned intervalNumber = 1;

    for (const auto& child : setting) {
        const ptree& record = child.second;
        const auto name = record.get_optional<std::string>("NAME");
        if (!name) continue;
        const std::string& n = *name;
        if (n == "EXERCISENAME") {
            settings.add("name", recordValue<std::string>(record, "Default"));
        } else if (n == "ACTIVITYID") {
            settings.add("activityid", recordValue<std::uint16_t>(record, 0));
        } else if (n == "CMIDLOW") {
            idLow = recordValue<std::uint16_t>(record, 0);
        } else if (n == "CMIDHIGH") {
            idHigh = recordValue<std::uint16_t>(record, 0);
        } else if (n == "USEHW") {
            const std::uint16_t word = recordValue<std::uint16_t>(record, 0);
            // The masked bits are stored as they are, not reduced to 0 or 1: a word of 0x0041
            // gives hrbelt 1, powercuff 64 and 0 for the others.
            usehw.add("hrbelt", word & 0x0001);
            usehw.add("accelerometer", word & 0x0004);
            usehw.add("powercuff", word & 0x0040);
            usehw.add("cadencecuff", word & 0x0080);
            usehw.add("footcuff", word & 0x0100);
            usehw.add("bikecuff1", word & 0x0800);
            usehw.add("bikecuff2", word & 0x1000);
            usehw.add("bikecuff3", word & 0x2000);
            // Added when bit 0x0002 is set together with at least one other bit: 0x0003 gets
            // `cuffs`, 0x0002 alone does not.
            if ((word & 0x0002) != 0 && (word & ~0x0002) != 0) usehw.add("cuffs", 0);
        } else if (n == "ALTIBAROMODE") {
            settings.add("altibaromode", recordValue<std::uint16_t>(record, 2));
        } else if (n == "GPSPOWERMODE") {
            settings.add("gpsinterval", recordValue<std::uint16_t>(record, 1));
        } else if (n == "RECORDINGINTERVAL") {
            settings.add("recordinginterval", recordValue<std::uint16_t>(record, 1));
        } else if (n == "AUTOLAP") {
            const std::uint16_t distance = recordValue<std::uint16_t>(record, 0);
            // Zero means off, but a distance is still shown: 0 gives distance 1000 with use 0,
            // while 500 gives 500 with use 1.
            autolap.add("distance", distance != 0 ? distance : 1000);
            autolap.add("use", distance != 0 ? 1 : 0);
        } else if (n == "HRHIGH") {
            hrlimits.add("high", recordValue<std::uint16_t>(record, 255));
        } else if (n == "HRLOW") {
            hrlimits.add("low", recordValue<std::uint16_t>(record, 255));
        } else if (n == "HRLIMITSUSE") {
            if (useHrLimits) hrlimits.add("use", recordValue<std::uint16_t>(record, 255));
        } else if (n == "AUTOSTART") {
            if (autoStart && !intervalTimer)
                settings.add("autostart.use", recordValue<bool>(record, false));
        } else if (n == "AUTOPAUSE") {
            const std::uint16_t value = recordValue<std::uint16_t>(record, 0);
            // The same record has two readings. With the interval timer option it is a speed in
            // hundredths, so 150 becomes 1.5; otherwise, with the autopause option, 150 is kept as
            // minutes.
            if (intervalTimer)
                autopause.add("speed", static_cast<float>(value / 100.0));
            else if (autoPause)
                autopause.add("minutes", value);
        } else if (n == "AUTOSCROLLING") {
            if (autoScrolling && intervalTimer)
                settings.add("autoscrolling", recordValue<std::uint16_t>(record, 0));
        } else if (n == "INT_TIMER_FLAGS") {
            if (intervalTimer) intervaltimer.add("use", recordValue<std::uint16_t>(record, 0));
        } else if (n == "INT_TIMER_COUNT") {
            if (intervalTimer)
                intervaltimer.add("repetitions", recordValue<std::uint16_t>(record, 0));
        } else if (n == "INT_TIMER_1_TYPE") {
            if (intervalTimer) intervalType = recordValue<std::uint16_t>(record, 0);
        } else if (n == "INT_TIMER_1_LEN") {
            if (intervalTimer) {
                const std::uint32_t length = recordValue<std::uint32_t>(record, 0);
                if (length != 0)
                    intervaltimer.add("interval" + std::to_string(intervalNumber) +
                                          (intervalType != 0 ? ".time" : ".distance"),
                                      length);
                // Counts zero lengths too, so an interval keeps its number: lengths 0 and 400 give
                // just `interval2`.
                ++intervalNumber;
            }
        } else if (n == "BACKLIGHT_MODE") {
            if (displayMode)
                displaymode.add("backlightmode", recordValue<std::uint16_t>(record, 255));
        } else if (n == "DISPLAY_INVERT") {
            if (displayMode)
                displaymode.add("displayinvert", recordValue<std::uint16_t>(record, 255));
        } else if (n == "NAVIGATION_SELECTION") {
            if (navigationSelection)
                settings.add("navigationselection", recordValue<std::uint16_t>(record, 1));
        }
    }

    // High half 1 and low half 5 give 65541. Both halves are held in 32 bits, so the shift loses
    // nothing.
    const std::uint32_t id = (idHigh << 16) | idLow;
    settings.add("custommodeid", id);
    // The key is the number of modes registered so far, so the first gets 0, the next 1. This is
    // the position that a sport mode's exercise refers to.
    mModeIdByIndex[static_cast<std::uint16_t>(mModeIdByIndex.size())] = id;
    // The groups are attached even when no record filled them. An empty group counts as a leaf
    // with empty text when the save side compares settings, so dropping one would change that
    // comparison.
    settings.add_child("usehw", usehw);
    settings.add_child("autolap", autolap);
    settings.add_child("hrlimits", hrlimits);
    settings.add_child("intervaltimer", intervaltimer);
    settings.add_child("displaymode", displaymode);
    settings.add_child("autopause", autopause);
    mode.add_child("settings", settings);
    return true;
}

}  // namespace Wren
}  // namespace Parley
