#pragma once

#include <iosfwd>

namespace KDX {

// How a firmware image transfer ended. The engine produces TRANSFER_OK, CANCELLED and
// FAILED_WITH_ERROR; the others belong to its callers.
enum TransferResult : int {
    TRANSFER_OK = 0,
    CANCELLED = 1,
    PAUSED = 2,
    INVALID_PARAMETERS = 3,
    FAILED_WITH_ERROR = 4,
};

// Writes the result's name ("UNKNOWN_ERROR" for a value without one).
std::ostream& operator<<(std::ostream& stream, TransferResult result);

}  // namespace KDX
