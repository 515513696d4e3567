#pragma once

#include <cstdint>
#include <iosfwd>

namespace Vellum {

// The largest KFI image a legacy update reads: both the firmware resource, which refuses a
// larger file at once, and the service, which reads it, hold to it. Images are a few hundred
// KiB to about 2 MiB.
constexpr std::uint64_t kMaxKfiImageSize = 16u * 1024 * 1024;

// How a firmware update ended, as every update engine reports it to the application client.
enum FirmwareUpdateResult : int {
    FIRMWARE_UPDATE_OK = 0,
    FIRMWARE_UPDATE_NO_DEVICE_CONNECTED = 1,
    FIRMWARE_UPDATE_NO_UPDATE_AVAILABLE = 2,
    FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS = 3,
    FIRMWARE_UPDATE_FAILED_TO_READ_FILE = 4,
    FIRMWARE_UPDATE_FAILED_TO_DOWNLOAD_FROM_RVK = 5,
    FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE = 6,
    FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE = 7,
    FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS = 8,
    FIRMWARE_UPDATE_FAILED_WITH_ERROR = 9,
    FIRMWARE_UPDATE_UNSUPPORTED_DEVICE = 10,
    FIRMWARE_UPDATE_UNKNOWN_ERROR = 11,
};

// The name of a result code; FIRMWARE_UPDATE_UNKNOWN_ERROR for 11 and every other value.
const char* firmwareUpdateResultName(int result);
std::ostream& operator<<(std::ostream& out, FirmwareUpdateResult result);

}  // namespace Vellum
