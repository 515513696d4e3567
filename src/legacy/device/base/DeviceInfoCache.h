#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "legacy/device/base/NspExtendedDeviceInfo.h"

// One device query shared by the catalogue entries tried on one port during one matching
// call, so that a device is asked for its identity once.
struct DeviceInfoCache {
    // deviceInfo, className and connectionId hold the result of a successful query.
    bool valid = false;
    std::shared_ptr<NspExtendedDeviceInfo> deviceInfo;
    // The device class that made the query.
    std::string className;
    // The NSP connection id the query used.
    std::uint16_t connectionId = 0;
};
