#pragma once

#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/common/Json.h"

namespace Vellum {

// The exercise modes of a device tree read by the BXml reader, as JSON custom modes: settings,
// timestamps, user displays, and app fields pointing at the mode's rules. Not the exact inverse
// of CustomModesToBXml: some settings come back with other defaults, fixed displays not at all.
class BXmlToCustomModes {
public:
    // Appends one mode object per "EXERCISE_MODES_MODE" and returns the custom mode id of every
    // setting list read, in order; a mode without a stored id gets its place in that list, from 1.
    static std::vector<int> convertBXmlCustomModes(const boost::property_tree::ptree& tree,
                                                   std::vector<ltjson::Json>& modes, bool utf8);

    // Writes the settings keys into the mode and returns the stored custom mode id, 0 when none.
    static int convertBXmlSetting(const boost::property_tree::ptree& settings,
                                  ltjson::Json::map& mode);

    // Describes a field of that field type; an app field takes the rule at its app slot.
    static void convertField(int type, const boost::property_tree::ptree& rules,
                             ltjson::Json::map& field);
};

}  // namespace Vellum
