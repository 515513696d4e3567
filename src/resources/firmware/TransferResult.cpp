/*
 * Turns a transfer result into text for streams.
 */
#include "resources/firmware/TransferResult.h"

#include <ostream>

namespace KDX {

std::ostream& operator<<(std::ostream& stream, TransferResult result) {
    switch (result) {
        case TRANSFER_OK:
            return stream << "TRANSFER_OK";
        case CANCELLED:
            return stream << "CANCELLED";
        case PAUSED:
            return stream << "PAUSED";
        case INVALID_PARAMETERS:
            return stream << "INVALID PARAMETERS";
        case FAILED_WITH_ERROR:
            return stream << "FAILED_WITH_ERROR";
    }
    // Reached only by a number cast to the enum that matches no case, such as 9; the named values
    // return inside the switch.
    return stream << "UNKNOWN_ERROR";
}

}  // namespace KDX
