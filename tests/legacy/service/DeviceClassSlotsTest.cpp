#include <gtest/gtest.h>

#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/service/DeviceClassSlots.h"
#include "support/LogCapture.h"

using testsupport::LogCapture;

// The start-up registers the Wren variants for older firmware under their catalogue types,
// each with its own factory (which names its class when it refuses a host).
TEST(DeviceClassSlots, WrenVariantsForOlderFirmware) {
    Vellum::fillDeviceClassSlots();
    parleyInitialize();
    for (const char* type : {"WrenDevice_Legacy_2_0", "WrenDevice_Legacy_1_8",
                             "WrenDevice_Legacy_1_5", "WrenDevice_Legacy_1_0"}) {
        LogCapture log;
        DeviceInfoCache cache;
        EXPECT_FALSE(DeviceFactory::appInstance()->create(type, nullptr, cache));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, std::string(type) +
                                                         "::create: Invalid protocol, expected "
                                                         "NspHost"))
            << type;
    }
}
