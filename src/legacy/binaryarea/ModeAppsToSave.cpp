/*
 * Decides what a save of custom modes has to write, starting from whether the modes show apps
 * without code. If they do, the apps are read from the device and merged into the modes; if not,
 * the device is not asked. The apps to write are then gathered from the resulting modes, so the
 * merge has to come first.
 */
#include "legacy/binaryarea/ModeAppsToSave.h"

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/KelvorAppWalk.h"

#include <set>

namespace Vellum {

namespace {

// Whether the apps the modes show (those a save would write) include one with / without code.
bool showsApps(const ltjson::Json& modes, bool withCode) {
    // The visitor cannot stop the walk, so a flag collects the answer over all modes.
    bool found = false;
    for (const ltjson::Json& mode : modes[kCustomModesKey].array_items())
        forEachKelvorAppInMode(mode, [&](const ltjson::Json::map& app) {
            if (CustomModesAreaConverter::carriesCode(app) == withCode) found = true;
        });
    return found;
}

}  // namespace

bool showsBareAppReferences(const ltjson::Json& modes) { return showsApps(modes, false); }

std::vector<BareAppReference> bareAppReferences(const ltjson::Json& modes) {
    std::vector<BareAppReference> found;
    for (const ltjson::Json& mode : modes[kCustomModesKey].array_items()) {
        // A new set for each mode: a mode showing Index 2 twice yields one entry, and another mode
        // showing it yields its own.
        std::set<std::int64_t> indices;
        forEachKelvorAppInMode(mode, [&](const ltjson::Json::map& app) {
            if (CustomModesAreaConverter::carriesCode(app)) return;
            const auto index = app.find(kIndexKey);
            // References without an "Index" share -1 and so count as one per mode.
            const std::int64_t at = index != app.end() ? index->second.int_value() : -1;
            if (indices.insert(at).second) found.push_back({mode[kModeIDKey].int_value(), at});
        });
    }
    return found;
}

DeviceResult modeAppsToSave(const ltjson::Json& modes,
                            const std::function<DeviceResult(ltjson::Json& apps)>& readApps,
                            ModeAppsToSave& out) {
    // Set before any return, so an early exit leaves the modes as given and no apps to write.
    out.modes = modes;
    out.apps.clear();
    out.writeApps = false;
    if (showsApps(modes, false)) {
        ltjson::Json held;
        const DeviceResult read = readApps(held);
        if (read != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "modeAppsToSave: the apps the custom modes show cannot be read (%d)",
                         static_cast<int>(read));
            return read;
        }
        if (held.type() == ltjson::Json::ARRAY && !held.array_items().empty()) {
            out.modes = CustomModesAreaConverter::addAppsToReferences(modes, held.array_items());
        } else if (showsApps(modes, true)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "modeAppsToSave: the apps area holds none of the apps the custom modes "
                         "refer to");
            return DEVICE_RESULT_INVALID_INPUT;
        } else {
            return DEVICE_RESULT_OK;
        }
    }
    // Reads `out.modes` rather than `modes`, because only the former has the references filled in.
    out.apps = CustomModesAreaConverter::getAppsFromCustomModes(out.modes);
    out.writeApps = !out.apps.empty();
    return DEVICE_RESULT_OK;
}

}  // namespace Vellum
