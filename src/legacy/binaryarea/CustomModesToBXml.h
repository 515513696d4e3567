#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/common/Json.h"

namespace Vellum {

// JSON custom modes into the exercise modes of the device tree that the BXml writer encodes:
// for every mode its settings, timestamps, display list and one rule per distinct app shown.
// Missing or mistyped values take fixed defaults; nothing fails and nothing is logged.
class CustomModesToBXml {
public:
    // Appends one "EXERCISE_MODES_MODE" per mode under "DEVICE_CUSTOM.EXERCISE_MODES" and returns
    // the modes' "CustomModeID"s in that order: a sport-mode group stores a mode's position.
    static std::vector<int> convertCustomModesToBXml(const std::string& model,
                                                     const std::vector<ltjson::Json>& modes,
                                                     boost::property_tree::ptree& tree, bool utf8);

    // The setting records of one mode: 38 for the extended models, 31 for the others.
    static void convertCustomModeSettings(const std::string& model, const ltjson::Json& mode,
                                          boost::property_tree::ptree& settings);

    // Adds "EXERCISE_MODES_RULES" to the mode node when its fields show apps. Rule indices count
    // on from `ruleBase` across the modes of one conversion, which is where the apps of all
    // modes lie in the apps area.
    static void convertCustomModeApps(int& ruleBase, const ltjson::Json& mode,
                                      boost::property_tree::ptree& modeNode);
};

}  // namespace Vellum
