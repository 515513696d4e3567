/*
 * Picks the sport-mode limits of a watch by its exact, case-sensitive model name, changing only
 * what differs from the struct's defaults. An unmatched name keeps those defaults, yet its app
 * count is still looked up.
 */
#include "resources/legacy/SportModeLimits.h"

#include "legacy/binaryarea/AppsAreaConverter.h"

namespace Vellum {

SportModeLimits SportModeLimits::forModel(const std::string& model) {
    SportModeLimits limits;
    if (model == "Egret" || model == "Petrel") {
        limits.multisports = 0;
        limits.customModes = 5;
        limits.groups = 5;
        limits.displays = 4;
    } else if (model == "Wren") {
        limits.multisports = 0;
    } else if (model == "Moa" || model == "Bunting" || model == "Avocet" || model == "Kestrel") {
        limits.nameBytes = 63;
    }
    limits.apps = maxKelvorAppCount(model);
    return limits;
}

}  // namespace Vellum
