#pragma once

#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

// Reaches the image writing of a converter before a forward walk fills its device tree.
struct WrenCustomModeConverterTestAccess {
    static boost::property_tree::ptree& deviceTree(WrenCustomModeConverter& converter) {
        return converter.mDeviceTree;
    }
    static void setUtf8(WrenCustomModeConverter& converter, bool utf8) { converter.mUtf8 = utf8; }
    static bool writeImage(WrenCustomModeConverter& converter) {
        return converter.convertDeviceTreeToBinary();
    }
};

}  // namespace Wren
}  // namespace Parley
