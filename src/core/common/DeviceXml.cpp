/*
 * Hands device text to the bounded reader with the limits set for devices.
 */
#include "core/common/DeviceXml.h"

#include "core/common/BoundedXml.h"

namespace Util {

void readDeviceXml(const std::string& text, boost::property_tree::ptree& out, int flags) {
    readBoundedXml(text, out, flags, {kMaxDeviceXmlSize, kMaxDeviceXmlDepth});
}

}  // namespace Util
