#pragma once

#include <functional>
#include <vector>

#include "core/common/Json.h"
#include "legacy/device/base/DeviceResult.h"

namespace Vellum {

// What a save of custom modes writes: the modes to build the custom-modes image from and the
// apps for the apps area. Modes read while the apps area could not be read, or held no apps,
// show their apps as bare references {"Index": n} without code, and an app is never written
// without its code. Where the modes show such a reference, `readApps` (the driver's read of
// the apps area, each app with its "Index") reads the apps again:
// - they read: each bare reference takes the app it names, as a read of the modes with their
//   apps gives it, and the apps area is written from the apps the modes show;
// - the area holds no apps: it is not written, and the references go back as they were read
//   (an app that carries its code beside them would have no place to go: refused, -7);
// - they do not read: that result, before anything is written.
struct ModeAppsToSave {
    ltjson::Json modes;
    bool writeApps = false;
    std::vector<ltjson::Json> apps;
};

DeviceResult modeAppsToSave(const ltjson::Json& modes,
                            const std::function<DeviceResult(ltjson::Json& apps)>& readApps,
                            ModeAppsToSave& out);

}  // namespace Vellum
