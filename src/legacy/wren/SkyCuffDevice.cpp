#include "legacy/wren/SkyCuffDevice.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/DeviceException.h"
#include "legacy/device/base/RefusedInput.h"
#include "legacy/model/base/StructMap.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"
#include "legacy/wren/SkyCuffModeValues.h"
#include "legacy/wren/SkyCuffTasks.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

using boost::property_tree::ptree;
using Parley::Serialization::StructMap;
using Parley::Wren::Legacy_1_8_SettingsSet;

namespace {

const StructMap skyCuffSettings[] = {
    {"device.audio.tones.tonesmode", Legacy_1_8_SettingsSet::kTonesMode,
     Parley::Serialization::UInt8, 1, Unit::None},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};
const StructMap skyCuffJsonSettings[] = {
    {"Audio.Mode", Legacy_1_8_SettingsSet::kTonesMode, Parley::Serialization::UInt8, 1, Unit::None},
    {nullptr, 0, Parley::Serialization::End, 0, Unit::None},
};

using SkyCuffModeValues::kFirstMode;

using Parley::Wren::taskName;

// Runs the task; a failure is logged with the task's name and mapped.
DeviceResult run(Task::DeviceTask& task) {
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s failed with result %d (%s)",
                 task.getName().c_str(), result, taskName(result));
    return EndDevice::taskResultToDeviceResult(result);
}

// Reads the watch's settings structure whole; a failure is logged and answered.
DeviceResult readSkyCuffSettings(SkyCuffDevice* device, Legacy_1_8_SettingsSet& structure) {
    const DeviceResult result = SkyCuffDevice::readSettings(device, structure);
    if (result != DEVICE_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::loadSettings: Failed to read settings");
    return result;
}

// The custom modes for the JSON view, which takes its values from the first mode. A store
// that holds no mode (empty, or bytes that do not convert) leaves `first` null, so that the
// settings block stays readable and writable; only a refused read is answered.
DeviceResult readFirstMode(SkyCuffDevice* device, ptree& modes, ptree*& first,
                           std::vector<std::uint8_t>* image = nullptr) {
    first = nullptr;
    const DeviceResult result = device->loadCustomModesTree(modes, image);
    if (result == DEVICE_RESULT_NOT_VALID_DATA) {
        modes.clear();
    } else if (result != DEVICE_RESULT_OK) {
        return result;
    } else if (const auto mode = modes.get_child_optional(kFirstMode)) {
        first = &*mode;
        return DEVICE_RESULT_OK;
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "SkyCuffDevice: no custom mode on the device, settings without custom-mode "
                 "values");
    return DEVICE_RESULT_OK;
}

}  // namespace

SkyCuffDevice::~SkyCuffDevice() = default;

std::unique_ptr<EndDevice> SkyCuffDevice::create(
    const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<SkyCuffDevice>(nsp);
}

std::unique_ptr<EndDevice> SkyCuffDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                                 DeviceInfoCache& cache) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<SkyCuffDevice>(nsp, cache);
}

std::string SkyCuffDevice::getClassName() { return kClassName; }

// The settings and the custom modes: a save of the same tree writes both back as they were
// read. A store that does not convert (an empty one reads as zeros) is left out of the tree and
// left alone by the save; a read the accessory refuses fails the load.
DeviceResult SkyCuffDevice::loadSettings(ptree& tree) {
    Legacy_1_8_SettingsSet structure;
    DeviceResult result = readSkyCuffSettings(this, structure);
    if (result != DEVICE_RESULT_OK) return result;
    ptree modes;
    result = loadKeptCustomModes(modes);
    if (result != DEVICE_RESULT_OK) return result;
    tree.add_child("settings", Parley::Serialization::StructToTree(skyCuffSettings, &structure));
    for (const auto& kept : modes) tree.push_back(kept);
    return DEVICE_RESULT_OK;
}

DeviceResult SkyCuffDevice::saveSettings(const ptree& tree) {
    if (KeptBytes::unsavedPart(tree, getClassName(), {KeptBytes::kCustomModesKey}))
        return DEVICE_RESULT_NOT_SUPPORTED;
    Legacy_1_8_SettingsSet structure;
    const auto settings = tree.get_child_optional("settings");
    const ptree& source = settings ? *settings : tree;
    Parley::Serialization::TreeToStruct(skyCuffSettings, &structure, source);
    // The tones mode of the custom modes wins; without one, the tones mode the settings carry
    // (what a load of the tree read) goes back.
    const auto tones = tree.get_child_optional(std::string(kFirstMode) + ".tonesmode");
    const bool readTones = source.get_child_optional(skyCuffSettings[0].path) != boost::none;
    if (!tones && !readTones) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "SkyCuffDevice::saveSettings: custom modes including tone setting not "
                     "changed, not writing device settings");
    } else {
        if (tones) {
            const boost::optional<int> mode = tones->get_value_optional<int>();
            const std::uint8_t tonesMode =
                mode && *mode >= 0 && *mode <= 255 ? static_cast<std::uint8_t>(*mode) : 1;
            structure.bytes[Legacy_1_8_SettingsSet::kTonesMode] = tonesMode;
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "SkyCuffDevice::saveSettings: saving settings with tone setting (%d) "
                         "taken from custom modes",
                         static_cast<int>(tonesMode));
        }
        Task::NSP::NspTaskAppWriteSettings<Legacy_1_8_SettingsSet> write(structure, this);
        prepareTask(write, false);
        const DeviceResult result = run(write);
        if (result != DEVICE_RESULT_OK) return result;
    }
    if (!carriesCustomModes(tree)) return DEVICE_RESULT_OK;
    return saveCustomModesTree(tree);
}

DeviceResult SkyCuffDevice::loadSettings(sjson::Object& settings) {
    Legacy_1_8_SettingsSet structure;
    const DeviceResult result = readSkyCuffSettings(this, structure);
    if (result != DEVICE_RESULT_OK) return result;
    sjson::Value json = Parley::Serialization::StructToJson(skyCuffJsonSettings, &structure);
    settings = json.type() == sjson::Value::Type::Object ? json.getObject() : sjson::Object();

    ptree modes;
    ptree* first = nullptr;
    const DeviceResult loaded = readFirstMode(this, modes, first);
    if (loaded != DEVICE_RESULT_OK || !first) return loaded;
    SkyCuffModeValues::show(*first, settings);
    return DEVICE_RESULT_OK;
}

DeviceResult SkyCuffDevice::saveSettings(const sjson::Object& settings) {
    Legacy_1_8_SettingsSet structure;
    DeviceResult result = readSettings(this, structure);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::saveSettings: Failed to read current settings");
        return result;
    }
    std::string modeValues;
    for (const char* key : SkyCuffModeValues::kKeys)
        if (settings.count(key)) modeValues += (modeValues.empty() ? "" : ", ") + std::string(key);

    // Values for the first mode need that mode, and records of it that take them: otherwise
    // they are refused before anything is written. The store is left as it is, as it may hold
    // bytes only a restore gives back.
    ptree modes;
    ptree* first = nullptr;
    // The store as read; a value changed rewrites its record there and nothing else.
    std::vector<std::uint8_t> store;
    bool changed = false;
    // A value that is no number of the mode is answered once the settings are written.
    bool outOfRange = false;
    std::exception_ptr unreadable;
    if (!modeValues.empty()) {
        result = readFirstMode(this, modes, first, &store);
        if (result != DEVICE_RESULT_OK) return result;
        if (!first) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SkyCuffDevice::saveSettings: no custom mode to take %s",
                         modeValues.c_str());
            throw RefusedInput("the device holds no custom mode to take " + modeValues);
        }
        std::vector<SkyCuffModeValues::Change> changes;
        try {
            changes = SkyCuffModeValues::changes(*first, settings);
        } catch (const std::out_of_range&) {
            outOfRange = true;
        } catch (...) {
            unreadable = std::current_exception();
        }
        const std::vector<std::uint8_t> asRead(store);
        std::string refused;
        if (!SkyCuffModeValues::place(this, modes, changes, store, refused)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "SkyCuffDevice::saveSettings: custom modes cannot take %s",
                         refused.c_str());
            throw RefusedInput("the device's custom modes cannot take " + refused);
        }
        changed = store != asRead;
    }

    Parley::Serialization::JsonToStruct(skyCuffJsonSettings, &structure, sjson::Value(settings));
    Task::NSP::NspTaskAppWriteSettings<Legacy_1_8_SettingsSet> write(structure, this);
    prepareTask(write, false);
    result = taskResultToDeviceResult(write.runTask());
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::saveSettings: Failed write settings to device");
        return result;
    }
    if (unreadable) std::rethrow_exception(unreadable);
    if (outOfRange) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice::saveSettings: Failed to handle settings json");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    // Nothing of the modes asked: the store is read as ever (a read the accessory refuses is
    // answered) and left as it is.
    if (modeValues.empty()) return readFirstMode(this, modes, first);
    // Values given as read change no byte, and nothing is written.
    if (!changed) return DEVICE_RESULT_OK;
    store.resize(storedLength(store));
    return writeCustomModesImage(store);
}

DeviceResult SkyCuffDevice::saveCustomModesTree(const ptree& tree,
                                                const std::vector<std::uint8_t>& asRead) {
    std::vector<std::uint8_t> image;
    if (!customModesImage(tree, image, asRead)) return DEVICE_RESULT_ERROR;
    if (keptImageInPlace(tree, image)) return DEVICE_RESULT_OK;
    return writeCustomModesImage(image);
}

DeviceResult SkyCuffDevice::writeCustomModesImage(const std::vector<std::uint8_t>& image) {
    Task::NSP::NspTaskEraseCustomModes erase(this);
    prepareTask(erase, false);
    DeviceResult result = run(erase);
    if (result != DEVICE_RESULT_OK) return result;
    Task::NSP::NspTaskWriteCustomModes write(image.data(), static_cast<std::uint32_t>(image.size()),
                                             this);
    prepareMemoryTask(write);
    result = run(write);
    if (result != DEVICE_RESULT_OK) return result;
    Task::NSP::NspTaskValidateCustomModes validate(this);
    prepareTask(validate, false);
    return run(validate);
}

DeviceResult SkyCuffDevice::loadDevice() {
    mDeviceData.clear();
    mDeviceData.put_child("device", getDeviceInfoTree());
    const DeviceResult result = loadSettings(mDeviceData);
    if (result != DEVICE_RESULT_OK) return result;
    // The device layer's failures, a log file that cannot be written among them, end the load
    // here; a log tree without its start time still reaches the caller.
    try {
        ptree logs;
        loadExerciseLogsDump(logs);
        storeExerciseLogs(logs, mDeviceData.get<std::string>("device.serial", ""),
                          {"Ascent", "Descent", "AscentTime", "DescentTime"});
    } catch (const DeviceException& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "SkyCuffDevice: loadExerciseLogs failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult SkyCuffDevice::saveDevice() {
    const ptree data = mDeviceData;
    // The settings save writes the custom modes of the tree as well.
    if (data.get_child_optional("settings")) return saveSettings(data);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "SkyCuffDevice: saveDevice: Not saving settings to device because they are "
                 "not available.");
    if (carriesCustomModes(data)) return saveCustomModesTree(data);
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "SkyCuffDevice: saveDevice: Not saving exercise settings to device because they "
                 "are not available (no changes in Ravenmark)");
    return DEVICE_RESULT_OK;
}

DeviceResult SkyCuffDevice::updateSgee(const std::uint8_t* data, std::uint32_t length) {
    return writeAndActivateSgee(data, length);
}
