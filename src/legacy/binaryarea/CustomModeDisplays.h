#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/common/Json.h"

namespace Vellum {

class FieldMapping;

// The display list of one JSON custom mode in the device tree: a record for every user display
// that can be written, then the fixed displays of the model and sport.
class CustomModeDisplays {
public:
    // Appends the records under "EXERCISE_MODES_DISPLAY". The mode's one mapping numbers its
    // app fields in the order the displays ask for them.
    static void build(const std::string& model, const ltjson::Json& mode, FieldMapping& mapping,
                      boost::property_tree::ptree& displays);
};

}  // namespace Vellum
