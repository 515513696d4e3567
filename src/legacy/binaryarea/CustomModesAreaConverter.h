#pragma once

#include <vector>

#include "core/common/Json.h"

namespace Vellum {

// The custom modes area of a watch and the app references in its JSON custom modes: a display
// field shows an app when its "KelvorApp" member is an object.
class CustomModesAreaConverter {
public:
    // Whether some field or sub-field of some custom mode references an app.
    static bool containsApps(const ltjson::Json& json);
    // The apps to write to the apps area: those the fields reference, once per custom mode.
    static std::vector<ltjson::Json> getAppsFromCustomModes(const ltjson::Json& json);
    // The custom modes with each reference {"Index": n} replaced by the n-th of `apps`, whose
    // "Index" becomes its place among the distinct apps; a reference to no app is removed.
    static ltjson::Json addAppsToCustomModes(const ltjson::Json& json,
                                             const std::vector<ltjson::Json>& apps);
};

}  // namespace Vellum
