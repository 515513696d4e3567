/*
 * Turns the fixed 16-byte identity texts into strings.
 */
#include "legacy/device/base/NspDeviceInfo.h"

#include <cstring>

namespace {

// The search is bounded by the field, since a full field has no terminator.
std::string fixedText(const char (&field)[16]) {
    const void* end = std::memchr(field, 0, sizeof field);
    return std::string(field, end ? static_cast<const char*>(end) - field : sizeof field);
}

}  // namespace

std::string NspDeviceInfo::nameStr() const { return fixedText(name); }

std::string NspDeviceInfo::serialStr() const { return fixedText(serial); }
