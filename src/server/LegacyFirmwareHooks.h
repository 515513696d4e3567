#pragma once

#include "resources/firmware/DeviceUpdater.h"
#include "resources/firmware/FirmwareUpdateHooks.h"

#include <string>

namespace KDX {

// Pauses and resumes the legacy device manager's discovery, when there is a manager.
class LegacyDeviceManagerHalt : public LegacyDeviceManagerControl {
public:
    void halt(bool halted) override;
};

// Drops a corrupt firmware package through the log library that recorded it.
class LogLibraryFirmwareStore : public FirmwareFileStore {
public:
    bool removeFirmware(const std::string& path) override;
};

// The legacy side of package updates as this program has it: the one place where a part the
// program lacks would be left empty (the updater then skips that call).
DeviceUpdater::Services legacyFirmwareServices();

}  // namespace KDX
