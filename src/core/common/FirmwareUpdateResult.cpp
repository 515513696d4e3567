/*
 * Turns firmware update result codes into their enumerator names, for callers that want the text
 * and for streams; the stream operator goes through the same lookup.
 */
#include "core/common/FirmwareUpdateResult.h"

#include <ostream>

namespace Vellum {

// Takes a plain int, so a raw code needs no cast first. The returned text is a string literal,
// which stays valid and must not be freed.
const char* firmwareUpdateResultName(int result) {
    switch (result) {
        case FIRMWARE_UPDATE_OK: return "FIRMWARE_UPDATE_OK";
        case FIRMWARE_UPDATE_NO_DEVICE_CONNECTED: return "FIRMWARE_UPDATE_NO_DEVICE_CONNECTED";
        case FIRMWARE_UPDATE_NO_UPDATE_AVAILABLE: return "FIRMWARE_UPDATE_NO_UPDATE_AVAILABLE";
        case FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS:
            return "FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS";
        case FIRMWARE_UPDATE_FAILED_TO_READ_FILE: return "FIRMWARE_UPDATE_FAILED_TO_READ_FILE";
        case FIRMWARE_UPDATE_FAILED_TO_DOWNLOAD_FROM_RVK:
            return "FIRMWARE_UPDATE_FAILED_TO_DOWNLOAD_FROM_RVK";
        case FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE:
            return "FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE";
        case FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE:
            return "FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE";
        case FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS:
            return "FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS";
        case FIRMWARE_UPDATE_FAILED_WITH_ERROR: return "FIRMWARE_UPDATE_FAILED_WITH_ERROR";
        case FIRMWARE_UPDATE_UNSUPPORTED_DEVICE: return "FIRMWARE_UPDATE_UNSUPPORTED_DEVICE";
        // A new enumerator also ends up here until it gets its own case.
        default: return "FIRMWARE_UPDATE_UNKNOWN_ERROR";
    }
}

// Without this overload the unscoped enum would convert to int and print as a number, such as 3.
std::ostream& operator<<(std::ostream& out, FirmwareUpdateResult result) {
    return out << firmwareUpdateResultName(result);
}

}  // namespace Vellum
