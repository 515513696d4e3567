#pragma once

#include <cstdint>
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
//   (an app that carries its code beside them would have no place to go: refused, -11, as the
//   references name apps the watch lacks);
// - they do not read: that result, before anything is written.
struct ModeAppsToSave {
    ltjson::Json modes;
    bool writeApps = false;
    std::vector<ltjson::Json> apps;
};

// Whether some mode shows an app as a bare reference, without its code. Such a reference is the
// app at its place in the apps area as read: a save that writes the apps gives them new places,
// so a document holding one names other apps, or none, once a save wrote it.
bool showsBareAppReferences(const ltjson::Json& modes);

// A bare reference of a mode: the mode's "CustomModeID" and the reference's "Index".
struct BareAppReference {
    std::int64_t mode;
    std::int64_t index;
};
// The bare references the modes show, in mode order, each once a mode.
std::vector<BareAppReference> bareAppReferences(const ltjson::Json& modes);

DeviceResult modeAppsToSave(const ltjson::Json& modes,
                            const std::function<DeviceResult(ltjson::Json& apps)>& readApps,
                            ModeAppsToSave& out);

}  // namespace Vellum
