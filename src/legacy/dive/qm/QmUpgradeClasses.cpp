/*
 * Offers five model factories to the library's registration slots under their class names and
 * reports whether the library took them all.
 */
#include "legacy/dive/qm/QmUpgradeClasses.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q22rDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"

bool registerQmUpgradeClasses() {
    bool all = true;
    // The call stands left of &&, so a refused slot does not keep the later ones from being tried.
    all = parleySetDeviceClassSlot("Q26Device", &Q26Device::create) && all;
    all = parleySetDeviceClassSlot("Q24zDevice", &Q24zDevice::create) && all;
    all = parleySetDeviceClassSlot("Q23nDevice", &Q23nDevice::create) && all;
    all = parleySetDeviceClassSlot("Q22nDevice", &Q22nDevice::create) && all;
    all = parleySetDeviceClassSlot("Q22rDevice", &Q22rDevice::create) && all;
    return all;
}
