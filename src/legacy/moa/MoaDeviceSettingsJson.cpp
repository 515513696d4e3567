// The settings of MoaDevice as the service's JSON settings object: the watch's DeviceSettings
// with a few members reshaped, the cuff calibrations and the members the service never shows.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/moa/MoaDevice.h"

namespace {

// Values of a cuff's Type member. Bike cuffs can be several and are told apart by Id; the power
// cuff is looked up by type alone.
constexpr std::uint32_t kBikeCuff = 1;
constexpr std::uint32_t kPowerCuff = 5;

// Only the low 32 bits of an integer take part where it is compared with a number.
std::uint32_t low32(const sjson::Value& value) {
    // A value of 0x100000005 therefore counts as 5. Callers check isInteger() before they come
    // here.
    return static_cast<std::uint32_t>(value.getUInt64());
}

// Erases the listed members of the object, or of its member `section` when that is an object.
void eraseFields(sjson::Object& object, const std::string& section,
                 const std::vector<std::string>& names) {
    // An empty section name means the object itself. A section that is absent or not an object is
    // skipped without an error, so callers can list members that some watches do not send.
    sjson::Object* target = &object;
    if (!section.empty()) {
        const auto found = object.find(section);
        if (found == object.end() || found->second.type() != sjson::Value::Type::Object) return;
        target = &found->second.getObject();
    }
    for (const std::string& name : names) target->erase(name);
}

// Copies the service's calibration into the watch's own cuff entry under the watch's names:
// CalibrationCoeff to Calib and AutoCalibration to AutoCalib. Members that are absent or of
// another type leave the watch's value alone, and the rest of the entry is kept. An integer
// coefficient is stored as a double, so 1 becomes 1.0.
void updateCuff(sjson::Object& watchCuff, const sjson::Object& serviceCuff) {
    const auto coefficient = serviceCuff.find("CalibrationCoeff");
    if (coefficient != serviceCuff.end()) {
        if (coefficient->second.type() == sjson::Value::Type::Real)
            watchCuff["Calib"] = coefficient->second.getReal();
        else if (coefficient->second.isInteger())
            watchCuff["Calib"] =
                static_cast<double>(static_cast<std::int32_t>(coefficient->second.getInt64()));
    }
    const auto automatic = serviceCuff.find("AutoCalibration");
    if (automatic != serviceCuff.end() && automatic->second.type() == sjson::Value::Type::Bool)
        watchCuff["AutoCalib"] = automatic->second.getBool();
}

// The first cuff of the watch's list of this type (and identity, unless 0 is passed).
sjson::Object* findCuff(sjson::Array& cuffs, std::uint32_t type, std::uint32_t id) {
    // With entries {Type 1, Id 7} and {Type 1, Id 9}, a search for type 1 and id 9 returns the
    // second, and id 0 returns the first. Malformed entries are passed over. The result points
    // into the caller's array and is good only while that array is not resized or destroyed.
    for (sjson::Value& cuff : cuffs) {
        if (cuff.type() != sjson::Value::Type::Object) continue;
        sjson::Object& object = cuff.getObject();
        const auto cuffType = object.find("Type");
        if (cuffType == object.end() || !cuffType->second.isInteger() ||
            low32(cuffType->second) != type)
            continue;
        if (id != 0) {
            const auto cuffId = object.find("Id");
            if (cuffId == object.end() || !cuffId->second.isInteger() ||
                low32(cuffId->second) != id)
                continue;
        }
        return &object;
    }
    return nullptr;
}

// Integers are stored with the watch's values as 0 for true: the flag is inverted.
sjson::Value flagFromWatch(const sjson::Value& value) {
    // Every non-zero value reads as false, while flagToWatch writes false as 1, so a 2 from the
    // watch would go back as 1.
    return sjson::Value(value.getInt64() == 0);
}
sjson::Value flagToWatch(const sjson::Value& value) {
    return sjson::Value(value.getBool() ? 0 : 1);
}

// The member `name` of `object` when it holds an object.
sjson::Object* objectMember(sjson::Object& object, const char* name) {
    // Null covers both an absent member and one of another type, so callers treat the section as
    // optional and skip it.
    const auto found = object.find(name);
    if (found == object.end() || found->second.type() != sjson::Value::Type::Object) return nullptr;
    return &found->second.getObject();
}

// Returns a reference into `root`, which must outlive it. A missing "kfl" or "DeviceSettings"
// throws, so callers keep this inside a try block.
sjson::Object& decodedSettings(sjson::Value& root) {
    return root.getObject().at("kfl").getObject().at("DeviceSettings").getObject();
}

}  // namespace

// Reads the block, reshapes the decoded object in place, drops what the service does not get and
// then hands it over. saveSettings reverses the reshaping, so a change to a converted member here
// needs its counterpart there.
DeviceResult MoaDevice::loadSettings(sjson::Object& settings) {
    // The parser below is built from getDescriptors(), so the descriptor has to be loaded first.
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    Task::NSP::SettingsLoad task(this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadSettings: Failed to read settings");
        return taskResultToDeviceResult(result);
    }
    try {
        BKFL::KflParser parser(getDescriptors());
        sjson::Value root;
        {
            const auto lock = lockRegistry();
            root = parser.decodeToJson(task.getData(), task.getDataSize(), true);
        }
        sjson::Object& ds = decodedSettings(root);

        // Personal, Time and Cuffs are required: if one is missing, the whole load fails with
        // DEVICE_RESULT_NOT_VALID_DATA. AltiBaro further down is optional.
        sjson::Object& personal = ds.at("Personal").getObject();
        const Date birthDay = Util::StringToDeviceDate(personal.at("BirthDay").getStr());
        // Only the year is passed on, so "1980-05-17" becomes 1980. The day is lost here, which is
        // why saveSettings asks the watch for it again.
        personal["BirthYear"] = static_cast<int>(birthDay.year);
        personal.erase("BirthDay");

        sjson::Value& gps = ds.at("Time").getObject().at("GPSTimeKeeping");
        if (!gps.isInteger()) throw std::invalid_argument("GPSTimeKeeping is not an integer");
        gps = flagFromWatch(gps);

        if (sjson::Object* altiBaro = objectMember(ds, "AltiBaro")) {
            const auto blended = altiBaro->find("BlendedAltitude");
            if (blended != altiBaro->end() && blended->second.isInteger())
                blended->second = flagFromWatch(blended->second);
        }

        // Splits the watch's single Cuffs list by type. {Type 1, Id 7, Calib 1.02, AutoCalib true}
        // becomes a BikeCuffs entry with Id 7, CalibrationCoeff 1.02 and AutoCalibration true, and
        // a Type 5 entry becomes PowerCuff with AutoCalibration alone. Other types are not passed
        // on. This must run before Cuffs is erased below.
        sjson::Array bikeCuffs;
        for (const sjson::Value& cuff : ds.at("Cuffs").getArray()) {
            const sjson::Object& object = cuff.getObject();
            const sjson::Value& type = object.at("Type");
            if (!type.isInteger()) throw std::invalid_argument("a cuff Type is not an integer");
            if (low32(type) == kBikeCuff) {
                const sjson::Value& id = object.at("Id");
                if (!id.isInteger()) throw std::invalid_argument("a cuff Id is not an integer");
                const sjson::Value& calib = object.at("Calib");
                if (!calib.isInteger() && calib.type() != sjson::Value::Type::Real)
                    throw std::invalid_argument("a cuff Calib is not a number");
                sjson::Object bike;
                bike.emplace("Id", id.getUInt64());
                bike.emplace("CalibrationCoeff", calib.getReal());
                bike.emplace("AutoCalibration", object.at("AutoCalib").getBool());
                bikeCuffs.push_back(std::move(bike));
            } else if (low32(type) == kPowerCuff) {
                sjson::Object power;
                power.emplace("AutoCalibration", object.at("AutoCalib").getBool());
                ds["PowerCuff"] = std::move(power);
            }
        }
        // Without a bike cuff the member is absent, not an empty array.
        if (!bikeCuffs.empty()) ds["BikeCuffs"] = std::move(bikeCuffs);

        const std::string model = getModel();
        eraseFields(ds, "",
                    {"MobileAppAutoSyncOff", "NotificationsOff", "FirstBeatVariables",
                     "WhitelistedBleDevices", "Cuffs", "Rules", "Sports", "Status",
                     "EnabledNavigationSystems", "FindPhone"});
        // For these two models the altitude and pressure section goes as a whole, together with
        // the units of air pressure and temperature.
        if (model == "Bunting" || model == "Avocet") {
            eraseFields(ds, "", {"AltiBaro"});
            eraseFields(ds, "Units", {"AirPressure", "Temperature"});
        }
        eraseFields(ds, "Time", {"DualTimeActive", "Alarms", "DaylightSaving"});
        eraseFields(ds, "Personal", {"RavenmarkCredentials"});
        eraseFields(ds, "ButtonLock", {"LockActive"});
        eraseFields(ds, "Display", {"Contrast"});

        sjson::Object result = std::move(ds);
        // The caller's object is assigned only once every step above has succeeded; after an error
        // it still holds what it held before.
        settings = std::move(result);
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadSettings: Failed to decode to Json (%s)", error.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

// Applies each service entry to the watch cuff with the same Id. One unmatched Id fails the call,
// possibly after earlier entries were changed; saveSettings works on a copy of the list and drops
// it in that case, so nothing partial is sent.
DeviceResult MoaDevice::updateBikeCuffs(sjson::Array& cuffs, const sjson::Value& bikeCuffs) {
    for (const sjson::Value& entry : bikeCuffs.getArray()) {
        if (entry.type() != sjson::Value::Type::Object) continue;
        const sjson::Object& object = entry.getObject();
        const auto id = object.find("Id");
        // Id 0 has to be skipped here because findCuff takes 0 as "any identity" and would return
        // the first bike cuff.
        if (id == object.end() || !id->second.isInteger() || low32(id->second) == 0) continue;
        sjson::Object* cuff = findCuff(cuffs, kBikeCuff, low32(id->second));
        if (!cuff) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::updateBikeCuffs: No matching bike cuff found");
            return DEVICE_RESULT_INVALID_INPUT;
        }
        updateCuff(*cuff, object);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::updatePowerCuff(sjson::Array& cuffs, const sjson::Value& powerCuff) {
    const sjson::Object& object = powerCuff.getObject();
    // The service's PowerCuff carries no Id, so 0 is passed and the first entry of the type is
    // taken.
    sjson::Object* cuff = findCuff(cuffs, kPowerCuff, 0);
    if (!cuff) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::updatePowerCuff: No power cuff found from device settings");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    updateCuff(*cuff, object);
    return DEVICE_RESULT_OK;
}

// Shared by the birth day lookup and the cuff update, each of which reads the settings afresh.
// Task failures come back as a result, but decoding errors leave as exceptions that the caller
// must catch.
DeviceResult MoaDevice::readWatchSettings(BKFL::KflParser& parser, sjson::Value& current) {
    Task::NSP::SettingsLoad task(this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveSettings: Failed to read current settings");
        return taskResultToDeviceResult(result);
    }
    // Taken after the task has finished, so the registry is not locked during the transfer from
    // the watch.
    const auto lock = lockRegistry();
    current = parser.decodeToJson(task.getData(), task.getDataSize(), true);
    return DEVICE_RESULT_OK;
}

// Best effort: a failed read, settings that do not decode, or a missing or non-text BirthDay all
// give an empty string, which saveSettings treats as "no day known".
std::string MoaDevice::watchBirthDay(BKFL::KflParser& parser) {
    try {
        sjson::Value current;
        if (readWatchSettings(parser, current) != DEVICE_RESULT_OK) return std::string();
        const sjson::Object& ds = decodedSettings(current);
        const auto personal = ds.find("Personal");
        if (personal == ds.end() || personal->second.type() != sjson::Value::Type::Object)
            return std::string();
        const sjson::Object& members = personal->second.getObject();
        const auto birthDay = members.find("BirthDay");
        if (birthDay != members.end() && birthDay->second.type() == sjson::Value::Type::String)
            return birthDay->second.getStr();
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "MoaDevice::saveSettings: current settings do not decode, the birth day "
                     "goes as the year's first day (%s)",
                     error.what());
    }
    return std::string();
}

// Turns the service's object back into the watch's form and writes it in up to two steps: the
// units mode, then everything else. The steps are not undone, so an error after the first one
// leaves the new mode on the watch.
DeviceResult MoaDevice::saveSettings(const sjson::Object& settings) {
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    BKFL::KflParser parser(getDescriptors());
    // The conversions below edit, add and erase members, so they work on a copy of the caller's
    // settings.
    sjson::Object s = settings;

    // The units mode goes to the watch alone, before the values given in those units.
    if (sjson::Object* units = objectMember(s, "Units")) {
        const auto mode = units->find("Mode");
        if (mode != units->end() && mode->second.isInteger()) {
            sjson::Object modeOnly;
            modeOnly.emplace("Mode",
                             static_cast<int>(static_cast<std::int32_t>(mode->second.getInt64())));
            sjson::Object unitsOnly;
            unitsOnly.emplace("Units", std::move(modeOnly));
            const DeviceResult written = writeSettingsToDevice(parser, unitsOnly);
            // The remaining values are given in the new units, so they must not follow if the mode
            // was not accepted.
            if (written != DEVICE_RESULT_OK) return written;
            // The mode is already on the watch; the other unit members stay in the object and go
            // with the final write.
            units->erase(mode);
        }
    }

    if (sjson::Object* personal = objectMember(s, "Personal")) {
        const auto year = personal->find("BirthYear");
        if (year != personal->end() && year->second.isInteger()) {
            const std::string yearText =
                std::to_string(static_cast<std::int32_t>(year->second.getInt64()));
            // The service shows the year alone: a year the watch already holds keeps the
            // watch's day, so that a read-then-save changes nothing. A day that cannot be read
            // does not stop the save: the year goes as its first day.
            const std::string watchDay = watchBirthDay(parser);
            // `yearText` was taken before this erase, which invalidates `year`. If the watch holds
            // "1980-05-17", year 1980 keeps that text and 1981 gives "1981-01-01". The dash in the
            // comparison keeps 198 from matching 1980, and an empty day matches no year, so it
            // falls to the first of January.
            personal->erase(year);
            (*personal)["BirthDay"] = watchDay.compare(0, yearText.size() + 1, yearText + "-") == 0
                                          ? watchDay
                                          : yearText + "-01-01";
        }
    }
    // Just a Bool is converted, here and for BlendedAltitude; an integer is taken as already in
    // the watch's form and passes unchanged.
    if (sjson::Object* time = objectMember(s, "Time")) {
        const auto gps = time->find("GPSTimeKeeping");
        if (gps != time->end() && gps->second.type() == sjson::Value::Type::Bool)
            gps->second = flagToWatch(gps->second);
    }
    if (sjson::Object* altiBaro = objectMember(s, "AltiBaro")) {
        const auto blended = altiBaro->find("BlendedAltitude");
        if (blended != altiBaro->end() && blended->second.type() == sjson::Value::Type::Bool)
            blended->second = flagToWatch(blended->second);
    }

    // The service's entries hold only part of a cuff, so the watch's current list is read, the
    // matching entries are patched and the complete list is sent back. Cuffs of other types thus
    // keep their values.
    if (s.count("BikeCuffs") || s.count("PowerCuff")) {
        try {
            sjson::Value current;
            const DeviceResult read = readWatchSettings(parser, current);
            if (read != DEVICE_RESULT_OK) return read;
            // This is a copy, independent of `current`; it reaches the settings only after both
            // updates have succeeded.
            sjson::Array cuffs = decodedSettings(current).at("Cuffs").getArray();
            const auto bike = s.find("BikeCuffs");
            if (bike != s.end()) {
                const DeviceResult updated = updateBikeCuffs(cuffs, bike->second);
                if (updated != DEVICE_RESULT_OK) return updated;
            }
            const auto power = s.find("PowerCuff");
            if (power != s.end()) {
                const DeviceResult updated = updatePowerCuff(cuffs, power->second);
                if (updated != DEVICE_RESULT_OK) return updated;
            }
            s["Cuffs"] = std::move(cuffs);
        } catch (const std::exception& error) {
            ____debugOut(
                LOG_LEVEL_ERROR, __FILE__, __LINE__,
                "MoaDevice::saveSettings: Failed to handle cuffs-settings from device (%s)",
                error.what());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    }

    // Plans always come from the watch itself.
    sjson::Object plans;
    plans.emplace("Source", 0);
    sjson::Object sports;
    sports.emplace("Plans", std::move(plans));
    // Replaces any Sports member the caller passed in, so the one written holds nothing but Plans.
    s["Sports"] = std::move(sports);
    return writeSettingsToDevice(parser, s);
}
