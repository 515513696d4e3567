#include "legacy/binaryarea/ModeAppsToSave.h"

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/KelvorAppWalk.h"

namespace Vellum {

namespace {

// Whether the apps the modes show (those a save would write) include one with / without code.
bool showsApps(const ltjson::Json& modes, bool withCode) {
    bool found = false;
    for (const ltjson::Json& mode : modes[kCustomModesKey].array_items())
        forEachKelvorAppInMode(mode, [&](const ltjson::Json::map& app) {
            if (CustomModesAreaConverter::carriesCode(app) == withCode) found = true;
        });
    return found;
}

}  // namespace

DeviceResult modeAppsToSave(const ltjson::Json& modes,
                            const std::function<DeviceResult(ltjson::Json& apps)>& readApps,
                            ModeAppsToSave& out) {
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
            return DEVICE_RESULT_NOT_VALID_DATA;
        } else {
            return DEVICE_RESULT_OK;
        }
    }
    out.apps = CustomModesAreaConverter::getAppsFromCustomModes(out.modes);
    out.writeApps = !out.apps.empty();
    return DEVICE_RESULT_OK;
}

}  // namespace Vellum
