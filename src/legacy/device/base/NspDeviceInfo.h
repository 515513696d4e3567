#pragma once

#include <string>

#include "legacy/model/base/NspVersion.h"

// The records are copied as raw bytes to and from the wire, whose numbers are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "identity records assume little-endian");

#pragma pack(push, 1)

// The identity block of a legacy device, as an NSP device answers its query; the CSP and ACW
// bases fill the same record from their own queries. Both texts are unterminated when all 16
// bytes are used.
struct NspDeviceInfo {
    char name[16] = {};
    char serial[16] = {};
    NspVersion swVersion;
    NspVersion hwVersion;

    // The name and the serial up to the first 0 byte, or all 16 characters when there is none.
    std::string nameStr() const;
    std::string serialStr() const;
};

#pragma pack(pop)

static_assert(sizeof(NspDeviceInfo) == 40, "NspDeviceInfo is the 40-byte basic query answer");
