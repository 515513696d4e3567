/*
 * Reports a failed check as one warning line in the system event log, in one of three layouts.
 */
#include "lattice/middleware/base/DebugCheck.h"

#include "platform/ltport/LtPort.h"

namespace lattice {

void LtDebugCheckFail(Result result, const char* file, unsigned line, unsigned number,
                      const char* text) {
    // Returns before the result's name is looked up when API warnings are switched off.
    if (!gSystemEventEnabled[API][WRN]) {
        return;
    }
    const char* name = getResultString(result);
    if (text != nullptr) {
        LtSystemEvent(API, WRN, "%s(%u): %s %s", file, line, text, name);
    } else if (number != 0) {
        LtSystemEvent(API, WRN, "%s(%u/%u): %s", file, line, number, name);
    } else {
        LtSystemEvent(API, WRN, "%s(%u): %s", file, line, name);
    }
}

}  // namespace lattice
