/*
 * Replaces characters one for one, so the text keeps its length.
 */
#include "legacy/model/base/DeviceFileName.h"

namespace Vellum {

std::string fileNameFromDeviceText(std::string text) {
    for (char& c : text)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    return text;
}

}  // namespace Vellum
