// The Wren watch's settings structure on the tree road and the JSON road.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/WrenDeclination.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wren/WrenSettingsSet.h"

using boost::property_tree::ptree;
using Parley::Wren::SettingsSet;

namespace {

using Parley::Wren::kPairingFamilies;
using Parley::Wren::SettingsJson::isNumber;
using Parley::Wren::SettingsJson::member;
using Parley::Wren::SettingsJson::objectAt;
using Parley::Wren::SettingsJson::value;

using Parley::Wren::Declination::toRadians;

// Moves the watch's settings structure to and from a property tree and a JSON object. Loading
// reads the structure, converts it through a field map and then adds values the map does not
// settle alone, such as declination. Saving to the tree road starts from a zeroed structure, while
// the JSON road changes the one just read from the watch. On both roads the input checks come
// before the settings write. The tree road can also carry waypoints and routes, which follow the
// settings in that order.
bool isBool(const sjson::Value* value) {
    return value && value->type() == sjson::Value::Type::Bool;
}

}  // namespace

// Fills two children of the tree, settings and waypoints. The option selects how the bytes are
// read; from there on both ways share the same conversion.
DeviceResult WrenDevice::loadSettings(ptree& tree) {
    SettingsSet structure;
    if (hasOption("kflsettings")) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice: use KFL settings loading");
        Task::NSP::SettingsLoad read(this);
        prepareTask(read, false);
        const int result = read.runTask();
        if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
        // The block may be shorter or longer than the structure (or empty): what is missing
        // stays zero.
        const std::size_t size = std::min<std::size_t>(read.getDataSize(), SettingsSet::kSize);
        if (size > 0) std::memcpy(structure.bytes, read.getData(), size);
    } else {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "WrenDevice: use legacay settings loading");
        const DeviceResult result = readSettings(this, structure);
        if (result != DEVICE_RESULT_OK) return result;
    }

    ptree settings = Parley::Serialization::StructToTree(Parley::Wren::wrenSettings, &structure);

    // Declination is stored as a direction byte and a magnitude byte, which are combined into the
    // tree separately from the field map.
    Parley::Wren::Declination::put(settings, structure.bytes[SettingsSet::kDeclinationDirection],
                                   structure.bytes[SettingsSet::kDeclinationMagnitude]);

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice loadSettings: contrast: %d",
                 structure.bytes[SettingsSet::kContrast]);
    ____debugOut(
        LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice loadSettings: rest hr %d, max hr %d",
        structure.bytes[SettingsSet::kRestHeartRate], structure.bytes[SettingsSet::kMaxHeartRate]);
    tree.add_child("settings", settings);

    // This waypoint loader reports failure by exception, which is turned into a result code here.
    // The settings child is already in the tree at that point, so callers must go by the result
    // and not by what the tree contains.
    try {
        tree.add_child("waypoints", loadWaypoints());
    } catch (const DeviceException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Wren: loadwaypoints exception: %s",
                     e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice::saveSettings(const ptree& settings) {
    // Refuses the whole save before anything is built or sent if the tree has a part that would
    // not be saved.
    if (KeptBytes::unsavedPart(settings, getClassName(), {})) return DEVICE_RESULT_NOT_SUPPORTED;
    SettingsSet structure;
    return saveSettings(settings, structure, true);
}

// Runs the same conversion as a real save but stops before any device write, leaving the result in
// the caller's structure.
DeviceResult WrenDevice::saveBinSettings(const ptree& settings, SettingsSet& structure) {
    return saveSettings(settings, structure, false);
}

DeviceResult WrenDevice::saveSettings(const ptree& tree, SettingsSet& structure, bool write) {
    // Accepts either a tree with a settings child or the settings themselves. Waypoints and routes
    // are looked up in the outer tree further down, not in this one.
    const auto child = tree.get_child_optional("settings");
    const ptree& settings = child ? *child : tree;

    std::uint8_t direction = 0;
    std::uint8_t magnitude = 0;
    // Done before the structure is cleared, so a refused declination leaves the caller's structure
    // as it was.
    if (const DeviceResult result = Parley::Wren::Declination::take(settings, direction, magnitude);
        result != DEVICE_RESULT_OK)
        return result;

    // The structure may come from the caller with old content, which must not show through in the
    // new settings.
    std::memset(structure.bytes, 0, SettingsSet::kSize);
    Parley::Serialization::TreeToStruct(Parley::Wren::wrenSettings, &structure, settings);

    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t record = SettingsSet::kPairing + k * SettingsSet::kPairingRecord;
        const std::uint32_t id = structure.get32(record + 4);
        // Completes a short pairing id with the upper half of its family, provided the record in
        // slot k has that family's type. An id of 0x1234 with an upper half of 5 becomes
        // 0x00051234. Zero is left alone, and so is an id above 0xFFFF, which already has an upper
        // half.
        if (structure.bytes[record] == kPairingFamilies[k].type && id >= 1 && id <= 0xFFFF)
            structure.put32(record + 4, id | kPairingFamilies[k].upper << 16);
    }

    // Set after the tree conversion so that these bytes win over whatever it put there.
    structure.bytes[SettingsSet::kDeclinationDirection] = direction;
    structure.bytes[SettingsSet::kDeclinationMagnitude] = magnitude;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice saveSettings: Declination direction: %d, angle: %d", direction,
                 magnitude);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice saveSettings: contrast: %d",
                 structure.bytes[SettingsSet::kContrast]);
    ____debugOut(
        LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice saveSettings: rest hr %d, max hr %d",
        structure.bytes[SettingsSet::kRestHeartRate], structure.bytes[SettingsSet::kMaxHeartRate]);
    for (std::size_t i = 0; i < 6; ++i) {
        std::string line = "swimming style " + std::to_string(i) + " calib params: ";
        for (std::size_t j = 0; j < 4; ++j)
            line += std::to_string(structure.get16(SettingsSet::kSwimmingStyles +
                                                   SettingsSet::kSwimmingStyle * i + 2 * j)) +
                    " ";
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice saveSettings: %s",
                     line.c_str());
    }

    // The watch shows vertical speed in the altitude unit.
    structure.bytes[SettingsSet::kVerticalSpeedUnit] = structure.bytes[SettingsSet::kAltitudeUnit];

    // The structure is complete here, including the pairing ids and the copied unit, so a caller
    // that only wants the bytes gets the same ones a save would send.
    if (!write) return DEVICE_RESULT_OK;

    if (hasOption("kflsettings")) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice: use KFL settings saving");
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice: use legacy settings saving");
    Task::NSP::NspTaskAppWriteSettings<SettingsSet> store(structure, this);
    prepareTask(store, false);
    const int result = store.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);

    // A tree without routes (a settings restore) leaves the watch's routes and their
    // waypoints as they are.
    const auto routes = tree.get_child_optional("routes");
    // Comes after the settings are stored, so a failure from here on leaves the new settings on
    // the watch. The flag tells the waypoint save whether routes follow, and a failed waypoint
    // save keeps the routes from being sent.
    if (const auto waypoints = tree.get_child_optional("waypoints")) {
        const DeviceResult saved = saveWaypoints(*waypoints, static_cast<bool>(routes));
        if (saved != DEVICE_RESULT_OK) return saved;
    }
    if (routes) return saveRoutes(*routes);
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice::loadSettings(sjson::Object& settings) {
    SettingsSet structure;
    const DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::loadSettings: Failed to read settings");
        return result;
    }
    sjson::Value json =
        Parley::Serialization::StructToJson(Parley::Wren::wrenJsonSettings, &structure);
    // Replaces the object's whole content, so the entries added below must come after it. On a
    // read error the object is left untouched.
    settings = std::move(json.getObject());

    // On this road direction 2 is the negative one.
    const int direction = structure.bytes[SettingsSet::kDeclinationDirection];
    // The magnitude counts half degrees: 7 gives 35 / 10.0 = 3.5 degrees. Dividing by 10.0 and not
    // 10 keeps the half. With direction 2 the angle becomes -3.5, and the object receives it in
    // radians.
    double angle = structure.bytes[SettingsSet::kDeclinationMagnitude] * 5 / 10.0;
    if (direction == 2) angle = -angle;
    settings["Compass"] = sjson::Object{{"Declination", sjson::Value(toRadians(angle))}};

    // The stored byte means the opposite of the JSON member: 0 in the structure gives true.
    objectAt(settings, "Time")["GPSTimeKeeping"] = structure.bytes[SettingsSet::kGpsNoSync] == 0;

    const std::string model = getModel();
    // For these two models the pressure and temperature entries produced by the field map are
    // taken out again. The type is tested before Units is used as an object.
    if (model == "Siskin" || model == "Linnet") {
        settings.erase("AltiBaro");
        const auto units = settings.find("Units");
        if (units != settings.end() && units->second.type() == sjson::Value::Type::Object) {
            units->second.getObject().erase("AirPressure");
            units->second.getObject().erase("Temperature");
        }
    } else {
        objectAt(settings, "AltiBaro")["BlendedAltitude"] =
            structure.bytes[SettingsSet::kBlendedAltitudeDisabled] == 0;
    }

    sjson::Array cuffs;
    // Stored as 16-bit ten-thousandths, so 10234 reads as 1.0234. Every slot is listed, including
    // those holding 0.
    for (std::size_t i = 0; i < SettingsSet::kBikeCuffCount; ++i)
        cuffs.push_back(sjson::Object{
            {"CalibrationCoeff",
             sjson::Value(structure.get16(SettingsSet::kBikeCuffs + 2 * i) / 10000.0)}});
    settings["BikeCuffs"] = std::move(cuffs);
    return DEVICE_RESULT_OK;
}

// Reads the current structure, lays the object's values over it and writes it back. Declination
// and cuff coefficients are checked first, so a value out of range costs no device access.
DeviceResult WrenDevice::saveSettings(const sjson::Object& settings) {
    // Everything the object asks for is checked before the watch is touched.
    const sjson::Value* declination = value(member(settings, "Compass"), "Declination");
    std::uint8_t direction = 0, magnitude = 0;
    if (!Parley::Wren::SettingsJson::declinationBytes(declination, direction, magnitude)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveSettings: declination out of range");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    std::vector<std::uint16_t> cuffs;
    const auto bikeCuffs = settings.find("BikeCuffs");
    const bool haveCuffs =
        bikeCuffs != settings.end() && bikeCuffs->second.type() == sjson::Value::Type::Array;
    if (haveCuffs) {
        for (const sjson::Value& element : bikeCuffs->second.getArray()) {
            // Entries beyond the structure's slots are ignored, not refused. Entries that are no
            // object or have no numeric coefficient are passed over, and the accepted values fill
            // the slots in order.
            if (cuffs.size() == SettingsSet::kBikeCuffCount) break;
            if (element.type() != sjson::Value::Type::Object) continue;
            const sjson::Value* coefficient = value(&element.getObject(), "CalibrationCoeff");
            if (!isNumber(coefficient)) continue;
            std::uint16_t units = 0;
            // The range check makes the save fail instead of letting a coefficient be cut down to
            // 16 bits.
            if (!Parley::Wren::SettingsJson::coefficientUnits(coefficient->getReal(), units)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrenDevice::saveSettings: CalibrationCoeff out of range (%f)",
                             coefficient->getReal());
                return DEVICE_RESULT_INVALID_INPUT;
            }
            cuffs.push_back(units);
        }
    }

    SettingsSet structure;
    const DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::saveSettings: Failed to read current settings");
        return result;
    }
    Parley::Serialization::JsonToStruct(Parley::Wren::wrenJsonSettings, &structure,
                                        sjson::Value(settings));
    // Without a numeric Declination the two bytes from the check above are only their initial or
    // unused values, so they must not replace those in the structure.
    if (isNumber(declination)) {
        structure.bytes[SettingsSet::kDeclinationDirection] = direction;
        structure.bytes[SettingsSet::kDeclinationMagnitude] = magnitude;
    }
    const sjson::Value* gps = value(member(settings, "Time"), "GPSTimeKeeping");
    // Inverted as on load: true stores 0. A missing or non-boolean member leaves the byte alone,
    // and the altitude flag below follows the same rule.
    if (isBool(gps)) structure.bytes[SettingsSet::kGpsNoSync] = gps->getBool() ? 0 : 1;
    const sjson::Value* blended = value(member(settings, "AltiBaro"), "BlendedAltitude");
    if (isBool(blended))
        structure.bytes[SettingsSet::kBlendedAltitudeDisabled] = blended->getBool() ? 0 : 1;
    // Writes only as many slots as there were accepted coefficients, so a shorter list does not
    // clear the remaining ones.
    for (std::size_t i = 0; i < cuffs.size(); ++i)
        structure.put16(SettingsSet::kBikeCuffs + 2 * i, cuffs[i]);

    Task::NSP::NspTaskAppWriteSettings<SettingsSet> store(structure, this);
    prepareTask(store, false);
    return taskResultToDeviceResult(store.runTask());
}
