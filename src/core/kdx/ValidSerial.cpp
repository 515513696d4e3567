/*
 * Strips one leading "#" from a serial: "##12" becomes "#12", empty text stays empty.
 */
#include "core/kdx/ValidSerial.h"

namespace KDX {

std::string validSerial(const std::string& serial) {
    return !serial.empty() && serial[0] == '#' ? serial.substr(1) : serial;
}

}  // namespace KDX
