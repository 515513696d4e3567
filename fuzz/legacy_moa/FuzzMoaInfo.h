#pragma once

#include <cstdint>
#include <cstring>

#include "legacy/device/base/NspExtendedDeviceInfo.h"

namespace moafuzz {

// The identity of the Moa the targets talk to: software 2.4.12, the given hardware major and
// largest message.
inline NspExtendedDeviceInfo moaInfo(const char* serial, std::uint8_t hardwareMajor,
                                     std::uint32_t maxDataSize) {
    NspExtendedDeviceInfo info;
    std::memcpy(info.name, "Moa", 3);
    std::memcpy(info.serial, serial, std::strlen(serial));
    info.swVersion.major = 2;
    info.swVersion.minor = 4;
    info.swVersion.patch = 12;
    info.hwVersion.major = hardwareMajor;
    info.maxDataSize = maxDataSize;
    return info;
}

}  // namespace moafuzz
