#pragma once

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/acw/AcwClasses.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/dive/vintage/VintageDiveClasses.h"

namespace divetest {

// The start-up's order: every dive computer driver in its place, then the library's
// registrations. Those run once for the process, so whichever test comes first fills every
// place, and a test run after another finds the same classes as one run alone.
inline void registerDiveClasses() {
    registerAcwClasses();
    registerQmUpgradeClasses();
    registerVintageDiveClasses();
    parleyInitialize();
}

}  // namespace divetest
