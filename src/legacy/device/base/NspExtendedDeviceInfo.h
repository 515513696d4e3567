#pragma once

#include <cstdint>

#include "legacy/device/base/NspDeviceInfo.h"

#pragma pack(push, 1)

// The identity record every end device keeps: the basic block, then the bootloader version
// and the largest NSP data field the device takes in one packet. A device that gave the basic
// answer has bootloader 0.0.0 and 1024.
struct NspExtendedDeviceInfo : NspDeviceInfo {
    NspVersion bslVersion;
    std::uint32_t maxDataSize = 0;
};

#pragma pack(pop)

static_assert(sizeof(NspExtendedDeviceInfo) == 48, "NspExtendedDeviceInfo is 48 bytes");
