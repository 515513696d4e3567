/*
 * Asks getConfigFile for the catalogue's path on each call.
 */
#include "legacy/model/base/DevicesFile.h"

#include "core/common/Paths.h"

namespace Vellum {

std::string getDevicesFile() { return getConfigFile("Devices.xml"); }

}  // namespace Vellum
