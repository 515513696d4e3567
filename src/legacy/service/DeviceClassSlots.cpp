#include "legacy/service/DeviceClassSlots.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/acw/AcwClasses.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/dive/vintage/VintageDiveClasses.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/wren/SkyCuffDevice.h"
#include "legacy/wren/WrenDevice.h"

namespace Vellum {

void fillDeviceClassSlots() {
    if (parleyIsInitialized()) return;
    registerVintageDiveClasses();
    parleySetDeviceClassSlot(
        "Wren", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return WrenDevice::create(host, cache);
        });
    parleySetDeviceClassSlot(
        "SkyCuff", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return SkyCuffDevice::create(host, cache);
        });
    parleySetDeviceClassSlot(
        "Moa", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return MoaDevice::create(host, cache);
        });
    registerQmUpgradeClasses();
    registerAcwClasses();
}

}  // namespace Vellum
