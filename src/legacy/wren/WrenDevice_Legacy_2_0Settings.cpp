// The settings of the Wren variants for older firmware: the tree road over each variant's own
// structure, and the JSON road over the 132-byte structure.
#include <cmath>
#include <cstring>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/wren/Legacy_1_5_SettingsSet.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"
#include "legacy/wren/Legacy_2_0_SettingsSet.h"
#include "legacy/wren/WrenDeclination.h"
#include "legacy/wren/WrenDevice_Legacy_2_0.h"
#include "legacy/wren/WrenSettingsJson.h"

using boost::property_tree::ptree;
using Parley::Wren::Legacy_1_5_SettingsSet;
using Parley::Wren::Legacy_1_8_SettingsSet;
using Parley::Wren::Legacy_2_0_SettingsSet;

namespace {

constexpr const char* kContrastPath = "device.display.contrast";
// The contrast the watches accept, and the one written in place of any other.
constexpr int kMinContrast = 30;
constexpr int kMaxContrast = 110;
constexpr std::uint8_t kDefaultContrast = 73;

// Only the 2.0 structure has room for the sensor family of the pairing records.
using Parley::Wren::kPairingFamilies;
using Parley::Wren::SettingsJson::isNumber;
using Parley::Wren::SettingsJson::member;
using Parley::Wren::SettingsJson::objectAt;
using Parley::Wren::SettingsJson::value;

using Parley::Wren::Declination::toRadians;

// The last branch takes every type not named above it, so a new structure needs a branch of its
// own or it would be converted with the 1.5 table.
template <typename T>
const Parley::Serialization::StructMap* tableOf() {
    if constexpr (std::is_same_v<T, Legacy_2_0_SettingsSet>)
        return Parley::Wren::Legacy_2_0_wrenSettings;
    else if constexpr (std::is_same_v<T, Legacy_1_8_SettingsSet>)
        return Parley::Wren::Legacy_1_8_wrenSettings;
    else
        return Parley::Wren::Legacy_1_5_wrenSettings;
}

// The 1.5 firmware's settings code never logged the heart rates.
template <typename T>
constexpr bool kLogsHeartRate = !std::is_same_v<T, Legacy_1_5_SettingsSet>;

// Both limits are accepted, 30 as well as 110. A NaN fails both comparisons and so counts as not
// valid.
bool validContrast(double contrast) { return contrast >= kMinContrast && contrast <= kMaxContrast; }

// Low byte first: the bytes 34 12 (hex) give 0x1234. Going byte by byte keeps this independent of
// the host's byte order and of alignment.
std::uint16_t get16(const std::uint8_t* bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Low half first: 78 56 34 12 gives 0x12345678. The upper half is widened to 32 bits unsigned
// before the shift, so its top bit cannot run into the sign of an int.
std::uint32_t get32(const std::uint8_t* bytes, std::size_t at) {
    return static_cast<std::uint32_t>(get16(bytes, at)) |
           static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16;
}

// The inverse of get16; the cast keeps the low eight bits and the shift brings down the upper
// eight.
void put16(std::uint8_t* bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

// Reads the structure whole, converts it with its table and then corrects the declination and
// contrast in the result. The waypoints are read last, by a separate call.
template <typename T>
DeviceResult WrenDevice_Legacy_2_0::loadLegacySettings(ptree& tree) {
    T structure;
    const DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) return result;
    const std::uint8_t* bytes = structure.bytes;

    ptree settings = Parley::Serialization::StructToTree(tableOf<T>(), &structure);

    // The declination is held as two bytes, direction and magnitude, and is joined here by hand.
    // Declination::take does the opposite in saveLegacySettings.
    Parley::Wren::Declination::put(settings, bytes[T::kDeclinationDirection],
                                   bytes[T::kDeclinationMagnitude]);

    const int contrast = bytes[T::kContrast];
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice loadSettings: contrast: %d",
                 contrast);
    // A contrast out of range costs only its own node, and the rest of the settings is still
    // delivered. When such a tree is saved again with the contrast byte left at 0, the range test
    // there writes 73.
    if (!validContrast(contrast)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice loadSetting: Got invalid contrast %d from device", contrast);
        // The optional holds a reference, so the erase works on settings itself and not on a copy.
        if (auto display = settings.get_child_optional("device.display"))
            display->erase("contrast");
    }
    if (kLogsHeartRate<T>)
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "WrenDevice loadSettings: rest hr %d, max hr %d", bytes[T::kRestHeartRate],
                     bytes[T::kMaxHeartRate]);
    // add_child adds a second node when one of that name exists, and lookups find the first. The
    // caller should therefore pass a tree without "settings" or "waypoints".
    tree.add_child("settings", settings);

    try {
        // The call is virtual, so each variant reads its own record layout. It reports failure by
        // throwing, which is turned into a result here; the settings added above stay in the tree.
        tree.add_child("waypoints", loadWaypoints());
    } catch (const DeviceException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Wren: loadwaypoints exception: %s",
                     e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

template <typename T>
DeviceResult WrenDevice_Legacy_2_0::saveLegacySettings(const ptree& tree) {
    // Both a full tree with a "settings" child and a bare settings tree are accepted. Waypoints
    // and routes are looked up in the outer tree further down, not inside the settings.
    const auto child = tree.get_child_optional("settings");
    const ptree& settings = child ? *child : tree;

    std::uint8_t direction = 0;
    std::uint8_t magnitude = 0;
    // Taken before anything is sent, so a declination that is refused leaves the watch untouched.
    if (const DeviceResult result = Parley::Wren::Declination::take(settings, direction, magnitude);
        result != DEVICE_RESULT_OK)
        return result;

    T structure;
    std::uint8_t* bytes = structure.bytes;
    // The watch's current settings are not read on this road. Zeroing gives a fixed value to every
    // byte that neither the tree nor the lines below set; without it, stack contents would be
    // sent.
    std::memset(bytes, 0, sizeof(T));
    Parley::Serialization::TreeToStruct(tableOf<T>(), &structure, settings);

    if constexpr (std::is_same_v<T, Legacy_2_0_SettingsSet>) {
        // Each record has its type in the first byte and its id in the four bytes from offset 4.
        // An id of 1 to 0xFFFF lacks the upper half, which is added when the type fits the family
        // at that position. With an upper of 5, id 1234 becomes 5 * 65536 + 1234 = 328914. An id
        // of 0 and one already above 0xFFFF stay as they are.
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t record = T::kPairing + k * T::kPairingRecord;
            const std::uint32_t id = get32(bytes, record + 4);
            if (bytes[record] == kPairingFamilies[k].type && id >= 1 && id <= 0xFFFF)
                put32(bytes, record + 4, id | kPairingFamilies[k].upper << 16);
        }
    }

    // Set after TreeToStruct, so the conversion cannot overwrite the two bytes.
    bytes[T::kDeclinationDirection] = direction;
    bytes[T::kDeclinationMagnitude] = magnitude;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice saveSettings: Declination direction: %d, angle: %d", direction,
                 magnitude);

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "WrenDevice saveSettings: contrast: %d",
                 bytes[T::kContrast]);
    // The byte alone would let 300 pass as 44: the tree's number is tested too.
    const auto asked = settings.get_optional<double>(kContrastPath);
    // For 300 the byte is 300 - 256 = 44, which passes the first test, but 300 is not below 110.5
    // and 73 is written. The half steps admit numbers that round to an accepted value: 29.5 and
    // 110.4 pass, 110.5 does not. The negated form also catches a NaN. Text that is not a number
    // leaves asked empty, and then the byte alone decides.
    if (!validContrast(bytes[T::kContrast]) ||
        (asked && !(*asked >= kMinContrast - 0.5 && *asked < kMaxContrast + 0.5))) {
        bytes[T::kContrast] = kDefaultContrast;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice saveSettings: contrast corrected to: %d", kDefaultContrast);
    }
    if (kLogsHeartRate<T>)
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "WrenDevice saveSettings: rest hr %d, max hr %d", bytes[T::kRestHeartRate],
                     bytes[T::kMaxHeartRate]);

    // The watch shows vertical speed in the altitude unit.
    bytes[T::kVerticalSpeedUnit] = bytes[T::kAltitudeUnit];

    // The settings go out first and the waypoints and routes follow only if that worked. There is
    // no way back: a failure further down leaves the parts already written on the watch.
    Task::NSP::NspTaskAppWriteSettings<T> store(structure, this);
    prepareTask(store, false);
    const int result = store.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);

    // A tree without routes (a settings restore) leaves the watch's routes and their
    // waypoints as they are.
    const auto routes = tree.get_child_optional("routes");
    // A missing child skips the call, while an empty one still makes it, with an empty list. The
    // second argument allows the route store to be cleared only when the tree brings routes to
    // fill it again.
    if (const auto waypoints = tree.get_child_optional("waypoints")) {
        const DeviceResult saved = saveWaypoints(*waypoints, static_cast<bool>(routes));
        if (saved != DEVICE_RESULT_OK) return saved;
    }
    // Routes must come after the waypoints, because the waypoint save may clear the route store
    // and would take freshly written routes with it.
    if (routes) return saveRoutes(*routes);
    return DEVICE_RESULT_OK;
}

// The drivers for 1.8 and 1.5 use these templates from another source file, where the bodies are
// not visible, so each structure is instantiated here for both directions.
template DeviceResult WrenDevice_Legacy_2_0::loadLegacySettings<Legacy_2_0_SettingsSet>(ptree&);
template DeviceResult WrenDevice_Legacy_2_0::loadLegacySettings<Legacy_1_8_SettingsSet>(ptree&);
template DeviceResult WrenDevice_Legacy_2_0::loadLegacySettings<Legacy_1_5_SettingsSet>(ptree&);
template DeviceResult WrenDevice_Legacy_2_0::saveLegacySettings<Legacy_2_0_SettingsSet>(
    const ptree&);
template DeviceResult WrenDevice_Legacy_2_0::saveLegacySettings<Legacy_1_8_SettingsSet>(
    const ptree&);
template DeviceResult WrenDevice_Legacy_2_0::saveLegacySettings<Legacy_1_5_SettingsSet>(
    const ptree&);

DeviceResult WrenDevice_Legacy_2_0::loadSettings(sjson::Object& settings) {
    Legacy_2_0_SettingsSet structure;
    const DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice_Legacy_2_0::loadSettings: Failed to read settings");
        return result;
    }
    const std::uint8_t* bytes = structure.bytes;
    sjson::Value json =
        Parley::Serialization::StructToJson(Parley::Wren::Legacy_2_0_wrenJsonSettings, &structure);
    // This replaces whatever the caller's object held, so it has to come before the three fields
    // that are added by hand below.
    settings = std::move(json.getObject());

    // On this road direction 2 is the negative one.
    const int direction = bytes[Legacy_2_0_SettingsSet::kDeclinationDirection];
    // One unit is half a degree: a magnitude of 25 gives 125 / 10.0 = 12.5 degrees, about 0.218
    // radians, and direction 2 makes it -0.218.
    double angle = bytes[Legacy_2_0_SettingsSet::kDeclinationMagnitude] * 5 / 10.0;
    if (direction == 2) angle = -angle;
    settings["Compass"] = sjson::Object{{"Declination", sjson::Value(toRadians(angle))}};
    // The byte is a "no sync" flag, so its sense is turned round: 0 on the watch reads as true
    // here. The save turns it back.
    objectAt(settings, "Time")["GPSTimeKeeping"] = bytes[Legacy_2_0_SettingsSet::kGpsNoSync] == 0;
    // The watch holds one coefficient in units of 1/10000, so 10150 becomes 1.015. It is still
    // given as an array of one element, the shape the save expects.
    settings["BikeCuffs"] = sjson::Array{
        sjson::Object{{"CalibrationCoeff",
                       sjson::Value(get16(bytes, Legacy_2_0_SettingsSet::kBikeCuff) / 10000.0)}}};
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice_Legacy_2_0::saveSettings(const sjson::Object& settings) {
    // Everything the object asks for is checked before the watch is touched.
    const sjson::Value* declination = value(member(settings, "Compass"), "Declination");
    std::uint8_t direction = 0, magnitude = 0;
    // Direction and magnitude are only worked out at this point. They reach the structure after it
    // has been read, and only when the object really held a number.
    if (!Parley::Wren::SettingsJson::declinationBytes(declination, direction, magnitude)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice_Legacy_2_0::saveSettings: declination out of range");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    // One bike sensor: only the first element counts, and only when it is an object with a
    // number; a coefficient the u16 cannot hold is refused rather than wrapped.
    bool haveCuff = false;
    std::uint16_t cuff = 0;
    const auto bikeCuffs = settings.find("BikeCuffs");
    if (bikeCuffs != settings.end() && bikeCuffs->second.type() == sjson::Value::Type::Array &&
        !bikeCuffs->second.getArray().empty()) {
        const sjson::Value& first = bikeCuffs->second.getArray().front();
        const sjson::Value* coefficient = first.type() == sjson::Value::Type::Object
                                              ? value(&first.getObject(), "CalibrationCoeff")
                                              : nullptr;
        if (isNumber(coefficient)) {
            // In the load's units of 1/10000 the largest value the two bytes can hold is 65535,
            // which stands for 6.5535.
            if (!Parley::Wren::SettingsJson::coefficientUnits(coefficient->getReal(), cuff)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "WrenDevice_Legacy_2_0::saveSettings: CalibrationCoeff out of range "
                             "(%f)",
                             coefficient->getReal());
                return DEVICE_RESULT_INVALID_INPUT;
            }
            // A separate flag is needed because cuff starts at 0 and so cannot show by itself that
            // no coefficient was given.
            haveCuff = true;
        }
    }

    Legacy_2_0_SettingsSet structure;
    // The current structure is read first and the object laid over it, so fields the object does
    // not name go back as they were. The tree road starts from zeroes instead.
    const DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice_Legacy_2_0::saveSettings: Failed to read current settings");
        return result;
    }
    std::uint8_t* bytes = structure.bytes;
    Parley::Serialization::JsonToStruct(Parley::Wren::Legacy_2_0_wrenJsonSettings, &structure,
                                        sjson::Value(settings));
    // Without a number the bytes just read stay in place; writing unconditionally would reset the
    // declination to 0 on each save that leaves it out.
    if (isNumber(declination)) {
        bytes[Legacy_2_0_SettingsSet::kDeclinationDirection] = direction;
        bytes[Legacy_2_0_SettingsSet::kDeclinationMagnitude] = magnitude;
    }
    // Only a real boolean counts; a number or a string is passed over and the flag stays as read.
    // True is stored as 0.
    const sjson::Value* gps = value(member(settings, "Time"), "GPSTimeKeeping");
    if (gps && gps->type() == sjson::Value::Type::Bool)
        bytes[Legacy_2_0_SettingsSet::kGpsNoSync] = gps->getBool() ? 0 : 1;
    if (haveCuff) put16(bytes, Legacy_2_0_SettingsSet::kBikeCuff, cuff);

    // Only the structure is sent on this road; waypoints and routes are not part of it.
    Task::NSP::NspTaskAppWriteSettings<Legacy_2_0_SettingsSet> store(structure, this);
    prepareTask(store, false);
    return taskResultToDeviceResult(store.runTask());
}
