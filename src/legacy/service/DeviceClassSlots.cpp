#include "legacy/service/DeviceClassSlots.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/moa/MoaDevice.h"

namespace Vellum {

void fillDeviceClassSlots() {
    if (parleyIsInitialized()) return;
    parleySetDeviceClassSlot(
        "Moa", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return MoaDevice::create(host, cache);
        });
    registerQmUpgradeClasses();
}

}  // namespace Vellum
