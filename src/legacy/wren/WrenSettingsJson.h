#pragma once

#include <cmath>
#include <cstdint>

#include "core/common/Json.h"
#include "legacy/device/base/DeviceTask.h"
#include "legacy/wren/WrenDeclination.h"

namespace Parley {
namespace Wren {

// Pairing records 1 to 3 of these types carry the sensor family in the id's upper 16 bits,
// which the service does not keep.
struct PairingFamily {
    std::uint8_t type;
    std::uint32_t upper;
};
inline constexpr PairingFamily kPairingFamilies[] = {{2, 0x0204}, {1, 0x0203}, {3, 0x020B}};

// Small readers and writers over the settings JSON.
namespace SettingsJson {

// The object under key, or null when it is missing or not an object.
inline const sjson::Object* member(const sjson::Object& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->second.type() != sjson::Value::Type::Object) return nullptr;
    return &it->second.getObject();
}

// The value under key of a possibly missing object, or null.
inline const sjson::Value* value(const sjson::Object* object, const char* key) {
    if (!object) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

inline bool isNumber(const sjson::Value* value) {
    return value && (value->isInteger() || value->type() == sjson::Value::Type::Real);
}

// The object under key, made (or made over) an empty object when it is not one.
inline sjson::Object& objectAt(sjson::Object& object, const char* key) {
    sjson::Value& found = object[key];
    if (found.type() != sjson::Value::Type::Object) found.setEmptyObject();
    return found.getObject();
}

// A declination in radians (the settings' "Compass"."Declination") as the watch's two bytes:
// none (0, 0) when it is missing or no number, 1 east, 2 west. False when it is not finite or
// too large for the magnitude byte.
inline bool declinationBytes(const sjson::Value* given, std::uint8_t& direction,
                             std::uint8_t& magnitude) {
    direction = 0;
    magnitude = 0;
    if (!isNumber(given)) return true;
    const double x = given->getReal();
    if (!std::isfinite(x) ||
        (x != 0 && !Declination::halfDegrees(std::fabs(Declination::toDegrees(x)), magnitude)))
        return false;
    if (x != 0) direction = x < 0 ? 2 : 1;
    return true;
}

// A bike sensor coefficient in the watch's 1/10000, to the nearest unit: a value read as
// n / 10000 may scale back to just below n. False when it is not finite or does not fit.
inline bool coefficientUnits(double coefficient, std::uint16_t& units) {
    const double scaled = std::round(coefficient * 10000);
    if (!std::isfinite(scaled) || scaled < 0 || scaled > 0xFFFF) return false;
    units = static_cast<std::uint16_t>(scaled);
    return true;
}

}  // namespace SettingsJson

// The name of a task's result, for the logs.
inline const char* taskName(int result) {
    return Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result));
}

}  // namespace Wren
}  // namespace Parley
