/*
 * Connects package updates to the application's legacy device manager and log library. Both are
 * looked up on every call, so without a manager the halt does nothing, and without a library the
 * removal returns false.
 */
#include "server/LegacyFirmwareHooks.h"

#include "legacy/device/manager/DeviceManager.h"
#include "legacy/logs/LogLibrary.h"

#include <memory>

namespace KDX {

void LegacyDeviceManagerHalt::halt(bool halted) {
    if (auto* manager = DeviceManager::appInstance()) manager->halt(halted);
}

bool LogLibraryFirmwareStore::removeFirmware(const std::string& path) {
    auto* library = Vellum::LogLibrary::appInstance();
    return library != nullptr && library->removeFirmware(path);
}

DeviceUpdater::Services legacyFirmwareServices() {
    DeviceUpdater::Services services;
    services.deviceManager = std::make_shared<LegacyDeviceManagerHalt>();
    services.logLibrary = std::make_shared<LogLibraryFirmwareStore>();
    return services;
}

}  // namespace KDX
