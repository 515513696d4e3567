#pragma once

// Internal to the serial layer and its tests: kernel termios2, which clashes with <termios.h>.
#include <asm/termbits.h>

#include <system_error>

#include "platform/serial/SerialLine.h"

namespace platform {

// Puts the settings into a copy of the line's settings: raw mode, the read time-out, the rate,
// framing and flow control. std::errc::invalid_argument for a setting the layer does not take.
std::errc configureTermios(termios2& tio, const SerialLine::Settings& settings);

}  // namespace platform
