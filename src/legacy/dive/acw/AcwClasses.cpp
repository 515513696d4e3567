/*
 * Registers a factory that runs ACWDevice::create on the host and device-info cache each time it
 * is called.
 */
#include "legacy/dive/acw/AcwClasses.h"

#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/dive/acw/ACWDevice.h"

bool registerAcwClasses() {
    return parleySetDeviceClassSlot(
        "ACWDevice", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return ACWDevice::create(host, cache);
        });
}
