/*
 * Serves watches of major version 1 with minors 6 to 8, whose custom modes sit in a store that is
 * erased and written again as one image. A settings load appends those modes to the tree after the
 * settings and waypoints; a settings save writes them last, once everything before them has
 * succeeded. The two templates behind this take the structure as a parameter, so a derived driver
 * can run the same steps over a smaller one. Settings, custom modes and apps as JSON are refused
 * before any task is made.
 */
#include "legacy/wren/WrenDevice_Legacy_1_8.h"

#include <cstdint>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/Legacy_1_5_SettingsSet.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"
#include "legacy/wren/SkyCuffTasks.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wren/WrenSettingsSet.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

using Parley::Wren::taskName;

}  // namespace

WrenDevice_Legacy_1_8::WrenDevice_Legacy_1_8(std::shared_ptr<Parley::NspHost> host,
                                             DeviceInfoCache& cache)
    : WrenDevice_Legacy_2_0(std::move(host), cache) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_8: settings struct size %lu (newest one %lu)",
                 static_cast<unsigned long>(sizeof(Parley::Wren::Legacy_1_8_SettingsSet)),
                 static_cast<unsigned long>(sizeof(Parley::Wren::SettingsSet)));
}

std::unique_ptr<EndDevice> WrenDevice_Legacy_1_8::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
    // Null means the host does not speak NSP. nspHostFor has then logged it under this class's
    // name, so the factory only passes the null on.
    auto nsp = nspHostFor(host, kClassName);
    if (!nsp) return nullptr;
    return std::make_unique<WrenDevice_Legacy_1_8>(nsp, cache);
}

std::string WrenDevice_Legacy_1_8::getClassName() { return kClassName; }

// Minors 6 to 8 start right above the range of the 1.5 driver, so no version fits both classes.
bool WrenDevice_Legacy_1_8::isValid() { return hasVersion(1, 6, 8); }

// The settings tree carries the custom modes of the store as well: a save of the same tree (an
// update's restore) writes them back as they were read.
template <typename T>
DeviceResult WrenDevice_Legacy_1_8::loadSettingsAndModes(boost::property_tree::ptree& tree) {
    DeviceResult result = loadLegacySettings<T>(tree);
    if (result != DEVICE_RESULT_OK) return result;
    boost::property_tree::ptree modes;
    // By now the tree already holds the settings and the waypoints. When this read fails they stay
    // in it, so a caller must go by the result and not by what the tree contains.
    result = loadKeptCustomModes(modes);
    if (result != DEVICE_RESULT_OK) return result;
    // push_back keeps children with equal keys side by side and in order, where put would
    // overwrite the first one found.
    for (const auto& kept : modes) tree.push_back(kept);
    return DEVICE_RESULT_OK;
}

template <typename T>
DeviceResult WrenDevice_Legacy_1_8::saveSettingsAndModes(const boost::property_tree::ptree& tree) {
    // Tested before the first write, so a refused tree leaves the watch as it was. The
    // custom-modes key is named as the one kept part that this save does write, through
    // saveCustomModes below.
    if (KeptBytes::unsavedPart(tree, getClassName(), {KeptBytes::kCustomModesKey}))
        return DEVICE_RESULT_NOT_SUPPORTED;
    const DeviceResult result = saveLegacySettings<T>(tree);
    // saveCustomModes replaces the whole store, so a tree that carries no modes ends here and the
    // watch keeps the ones it has.
    if (result != DEVICE_RESULT_OK || !carriesCustomModes(tree)) return result;
    return saveCustomModes(tree);
}

// The template bodies are visible in this source file only, and the 1.5 driver links against these
// instantiations. A driver with another structure needs its own load and save pair here, and a
// matching pair for loadLegacySettings and saveLegacySettings.
template DeviceResult WrenDevice_Legacy_1_8::loadSettingsAndModes<
    Parley::Wren::Legacy_1_8_SettingsSet>(boost::property_tree::ptree&);
template DeviceResult WrenDevice_Legacy_1_8::loadSettingsAndModes<
    Parley::Wren::Legacy_1_5_SettingsSet>(boost::property_tree::ptree&);
template DeviceResult WrenDevice_Legacy_1_8::saveSettingsAndModes<
    Parley::Wren::Legacy_1_8_SettingsSet>(const boost::property_tree::ptree&);
template DeviceResult WrenDevice_Legacy_1_8::saveSettingsAndModes<
    Parley::Wren::Legacy_1_5_SettingsSet>(const boost::property_tree::ptree&);

DeviceResult WrenDevice_Legacy_1_8::loadSettings(boost::property_tree::ptree& tree) {
    return loadSettingsAndModes<Parley::Wren::Legacy_1_8_SettingsSet>(tree);
}

DeviceResult WrenDevice_Legacy_1_8::saveSettings(const boost::property_tree::ptree& tree) {
    return saveSettingsAndModes<Parley::Wren::Legacy_1_8_SettingsSet>(tree);
}

DeviceResult WrenDevice_Legacy_1_8::loadSettings(sjson::Object&) {
    return refuseJsonSettings("loadSettings");
}

DeviceResult WrenDevice_Legacy_1_8::saveSettings(const sjson::Object&) {
    return refuseJsonSettings("saveSettings");
}

// The areas of the JSON road (custom modes raw at 8192, apps at 160000) belong to later
// firmware: these watches keep their modes in the store of message 11, so a load would read
// memory that holds no custom modes, and a save would write there while the watch went on
// using the modes of its store.
DeviceResult WrenDevice_Legacy_1_8::refuseJsonCustomModes(const char* operation) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "%s::%s: custom modes and apps as JSON are not supported by this device version",
                 getClassName().c_str(), operation);
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult WrenDevice_Legacy_1_8::loadCustomModes(ltjson::Json&) {
    return refuseJsonCustomModes("loadCustomModes");
}

DeviceResult WrenDevice_Legacy_1_8::loadApps(ltjson::Json&, bool) {
    return refuseJsonCustomModes("loadApps");
}

DeviceResult WrenDevice_Legacy_1_8::saveCustomModes(const ltjson::Json&, std::string&,
                                                    std::string&) {
    return refuseJsonCustomModes("saveCustomModes");
}

DeviceResult WrenDevice_Legacy_1_8::saveCustomModes(const boost::property_tree::ptree& tree) {
    const std::string name = getClassName();
    std::vector<std::uint8_t> image;
    // The image is built in full before the erase, so a tree that cannot be converted returns an
    // error with the store still intact.
    if (!customModesImage(tree, image)) return DEVICE_RESULT_ERROR;
    // When the kept image is already in place the save ends as a success, without an erase or a
    // rewrite.
    if (keptImageInPlace(tree, image)) return DEVICE_RESULT_OK;

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveCustomModes: Erasing old custom modes", name.c_str());
    // The order is fixed: erase, write, validate, each step only after the one before it
    // succeeded. Once the erase is done the old modes are gone, and a later failure does not bring
    // them back.
    Task::NSP::NspTaskEraseCustomModes erase(this);
    prepareTask(erase, false);
    int result = erase.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::saveCustomModes: EraseCustomModes::Error: %s", name.c_str(),
                     taskName(result));
        return taskResultToDeviceResult(result);
    }

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveCustomModes: Erasing done, writing new modes.", name.c_str());
    // The task is given a bare pointer and a length, so image has to stay alive and unchanged
    // until runTask has returned.
    Task::NSP::NspTaskWriteCustomModes write(image.data(), static_cast<std::uint32_t>(image.size()),
                                             this);
    prepareMemoryTask(write);
    result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "WriteCustomModes::Error: %s",
                     taskName(result));
        return taskResultToDeviceResult(result);
    }

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveCustomModes: Writing done. Validating custom modes.", name.c_str());
    Task::NSP::NspTaskValidateCustomModes validate(this);
    prepareTask(validate, false);
    result = validate.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "ValidateCustomModes::Error: %s",
                     taskName(result));
        // Every failure of this step becomes the same answer, a refused image as well as a task
        // that did not get through. The two steps above pass on the task's own result instead.
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveCustomModes: Validation ok, saving custom modes done.", name.c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice_Legacy_1_8::saveRules(const boost::property_tree::ptree&) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveRules: not saving rules because they are not supported by this device "
                 "version.",
                 getClassName().c_str());
    // Answers OK even when the tree holds rules, so the result does not tell a caller that they
    // were left out. Only the debug log does.
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice_Legacy_1_8::updateSgee(const std::uint8_t* data, std::uint32_t length) {
    return writeAndActivateSgee(data, length);
}
