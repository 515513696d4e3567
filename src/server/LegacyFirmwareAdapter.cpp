#include "server/LegacyFirmwareAdapter.h"

#include "core/kdx/FirmwareUpdateReport.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/MobileApp.h"
#include "server/StandIns.h"

namespace KDX {

LegacyFirmwareAdapter::LegacyFirmwareAdapter(
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service)
    : mService(std::move(service)) {}

int LegacyFirmwareAdapter::updateFirmware(const std::string& serial, const std::string&, bool) {
    return legacyUpdateFirmwareStandIn(serial);
}

std::weak_ptr<FirmwareUpdateReport> LegacyFirmwareAdapter::getClient() {
    if (!mService) return {};
    return std::dynamic_pointer_cast<FirmwareUpdateReport>(mService->getClient().lock());
}

}  // namespace KDX
