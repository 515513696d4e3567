#pragma once

#include "resources/firmware/LegacyFirmwareService.h"

#include <memory>
#include <string>

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

// The legacy device service as the firmware node sees it: the client the service reports to,
// and the update of a legacy device.
class LegacyFirmwareAdapter : public LegacyFirmwareService {
public:
    explicit LegacyFirmwareAdapter(
        std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service);

    int updateFirmware(const std::string& serial, const std::string& path,
                       bool backupRestore) override;
    // The service's client when it takes firmware reports; empty otherwise.
    std::weak_ptr<FirmwareUpdateReport> getClient() override;

private:
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> mService;
};

}  // namespace KDX
