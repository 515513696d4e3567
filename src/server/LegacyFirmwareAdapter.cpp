/*
 * Forwards firmware updates and the lookup of the report client to the legacy device service.
 * Without a service, an update returns NOT_FOUND and the client is empty.
 */
#include "server/LegacyFirmwareAdapter.h"

#include "core/common/Status.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/MobileApp.h"

namespace KDX {

LegacyFirmwareAdapter::LegacyFirmwareAdapter(
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service)
    : mService(std::move(service)) {}

int LegacyFirmwareAdapter::updateFirmware(const std::string& serial, const std::string& path,
                                          bool backupRestore) {
    if (!mService) return NOT_FOUND;
    return mService->updateFirmware(serial, path, backupRestore);
}

std::weak_ptr<FirmwareUpdateReport> LegacyFirmwareAdapter::getClient() {
    if (!mService) return {};
    // A client that is gone and one that takes no firmware reports both end as null here.
    return std::dynamic_pointer_cast<FirmwareUpdateReport>(mService->getClient().lock());
}

}  // namespace KDX
