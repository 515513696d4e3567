#pragma once

#include <string>

namespace KDX {

// What a zip-package update asks of the legacy side, which this library never links: the
// server assembly hands in implementations.

// Keeps legacy device discovery away from a watch while it is flashed.
class LegacyDeviceManagerControl {
public:
    virtual ~LegacyDeviceManagerControl() = default;
    // true pauses discovery, false resumes it.
    virtual void halt(bool halted) = 0;
};

// Drops a firmware package file that proved corrupt.
class FirmwareFileStore {
public:
    virtual ~FirmwareFileStore() = default;
    // false when the file is not one the store manages (it is then left alone).
    virtual bool removeFirmware(const std::string& path) = 0;
};

}  // namespace KDX
