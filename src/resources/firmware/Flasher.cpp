/*
 * Turns the numeric modes and erase types into names for logs and streams. The name functions take
 * plain integers, so a raw number needs no cast to the enum, and the stream operators rely on
 * them.
 */
#include "resources/firmware/Flasher.h"

namespace KDX {
namespace LT {

const char* modeName(std::uint32_t mode) {
    switch (mode) {
        case Flasher::FullPowerOff:
            return "FullPowerOff";
        case Flasher::SystemFailure:
            return "SystemFailure";
        case Flasher::PowerOff:
            return "PowerOff";
        case Flasher::WaitForCharge:
            return "WaitForCharge";
        case Flasher::Application:
            return "Application";
        case Flasher::FactoryInteractive:
            return "FactoryInteractive";
        case Flasher::FactoryExternal:
            return "FactoryExternal";
        case Flasher::UpdateBootloader:
            return "UpdateBootloader";
        case Flasher::UpdatePeripherals:
            return "UpdatePeripherals";
        case Flasher::UpdateApplication:
            return "UpdateApplication";
        case Flasher::FileSynchronization:
            return "FileSynchronization";
        case Flasher::ImagePreparation:
            return "ImagePreparation";
        // Unknown (0) ends here as well, as do numbers without an enumerator, such as 6 to 9.
        default:
            return "Unknown";
    }
}

const char* eraseTypeName(std::uint32_t type) {
    switch (type) {
        case Flasher::ExtFlash:
            return "ExtFlash";
        case Flasher::IntFlash:
            return "IntFlash";
        // UnknownErase (2) has no case of its own and shares this name with undefined values.
        default:
            return "Unknown";
    }
}

// Without this overload the unscoped enum would convert to an integer and print as a number.
std::ostream& operator<<(std::ostream& out, Flasher::Mode mode) { return out << modeName(mode); }

std::ostream& operator<<(std::ostream& out, Flasher::EraseType type) {
    return out << eraseTypeName(type);
}

}  // namespace LT
}  // namespace KDX
