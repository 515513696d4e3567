/*
 * Fills the device library's class table with creator functions for the Wren, SkyCuff and Moa
 * drivers, and leaves the remaining families to the register functions of their own libraries. No
 * driver is created here: a slot set below holds a function that takes a protocol host and a
 * device-info cache and returns the driver when it is called.
 */
#include "legacy/service/DeviceClassSlots.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/acw/AcwClasses.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/dive/vintage/VintageDiveClasses.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/wren/SkyCuffDevice.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenDevice_Legacy_1_0.h"

namespace Vellum {

void fillDeviceClassSlots() {
    // After initialization the call returns before touching a slot, so a class added below reaches
    // the library only if this runs first.
    if (parleyIsInitialized()) return;
    registerVintageDiveClasses();
    parleySetDeviceClassSlot(
        "Wren", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return WrenDevice::create(host, cache);
        });
    parleySetDeviceClassSlot("WrenDevice_Legacy_2_0", &WrenDevice_Legacy_2_0::create);
    parleySetDeviceClassSlot("WrenDevice_Legacy_1_8", &WrenDevice_Legacy_1_8::create);
    parleySetDeviceClassSlot("WrenDevice_Legacy_1_5", &WrenDevice_Legacy_1_5::create);
    parleySetDeviceClassSlot("WrenDevice_Legacy_1_0", &WrenDevice_Legacy_1_0::create);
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
