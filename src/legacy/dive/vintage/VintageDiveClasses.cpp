/*
 * Hands each driver's factory to the library under its class name.
 */
#include "legacy/dive/vintage/VintageDiveClasses.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/vintage/Mamba3.h"
#include "legacy/dive/vintage/Nereid.h"
#include "legacy/dive/vintage/Q22.h"
#include "legacy/dive/vintage/Q23.h"
#include "legacy/dive/vintage/Q24.h"

bool registerVintageDiveClasses() {
    bool all = true;
    // The call stands before the && so that it runs even after an earlier slot was refused; the
    // other way round, one failure would skip the rest.
    all = parleySetDeviceClassSlot("Q22", &Q22::create) && all;
    all = parleySetDeviceClassSlot("Q23", &Q23::create) && all;
    all = parleySetDeviceClassSlot("Q24", &Q24::create) && all;
    all = parleySetDeviceClassSlot("Nereid", &Nereid::create) && all;
    all = parleySetDeviceClassSlot("Mamba3", &Mamba3::create) && all;
    return all;
}
