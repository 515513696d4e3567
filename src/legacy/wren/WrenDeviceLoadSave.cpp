// The whole Wren watch: loaded into the data tree and the log library, saved from the data tree;
// and the training program, written for the save.
#include <exception>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "legacy/wren/WrenTrainingProgram.h"

using boost::property_tree::ptree;

namespace {

// Older hardware has no synced flag for its logs.
constexpr int kFirstSyncMarkingMajor = 71;

using Parley::Wren::taskName;

}  // namespace

// Starts from an empty tree so that nothing of an earlier load remains, then adds the device
// information and the settings. The logs do not go into mDeviceData; loadMoves stores them
// separately, and only once the settings have loaded. After a failed settings load the tree still
// holds the device node.
DeviceResult WrenDevice::loadDevice() {
    mDeviceData.clear();
    mDeviceData.put_child("device", getDeviceInfoTree());
    const DeviceResult result = loadSettings(mDeviceData);
    if (result != DEVICE_RESULT_OK) return result;
    return loadMoves();
}

// Both readers fill the same tree, so the option changes only how the logs are fetched and
// loadMoves need not know which one ran.
void WrenDevice::readExerciseLogs(ptree& logs) {
    if (hasOption("legacy.use_dump_read")) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "loadDevice: use old dump, found option legacy.use_dump_read");
        loadExerciseLogsDump(logs);
    } else {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "loadDevice: use fast dump, no option legacy.use_dump_read found");
        loadExerciseLogsDumpFast(logs);
    }
}

// Reads the logs, stores them, and only then marks them synced on the watch. The order matters: an
// exception while storing jumps past the marking, so logs that did not get stored are not flagged
// as synced.
DeviceResult WrenDevice::loadMoves() {
    try {
        ptree logs;
        readExerciseLogs(logs);

        storeExerciseLogs(logs, getSerialNumber(), {});

        // The zeros make an unfilled version count as old hardware, which skips the marking. Major
        // 70 skips it too, and 71 is the first that gets it.
        int major = 0, minor = 0, patch = 0;
        getHardwareVersion(&major, &minor, &patch);
        if (major < kFirstSyncMarkingMajor)
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "loadExerciseLogs: Legacy device, skipping mark logs synced");
        else
            markLogsSynced();
        return DEVICE_RESULT_OK;
    } catch (const std::exception& e) {
        // A log that cannot be stored ends the load like a failed read: what was stored stays.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "loadExerciseLogs: failed with exception: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }
}

// The waypoints are not erased up front: the settings save erases them right before it writes
// them, so a save that fails earlier, or a tree without settings, leaves them on the watch.
DeviceResult WrenDevice::saveDevice() {
    // Works on a copy, so the parts saved later come from the same data as the earlier ones even
    // if a call in between changes mDeviceData.
    const ptree data = mDeviceData;
    const bool settings = data.get_child_optional("settings") != boost::none;
    if (settings) {
        const DeviceResult result = saveSettings(data);
        if (result != DEVICE_RESULT_OK) return result;
    } else {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "WrenDevice: saveDevice: Not saving settings to device because they are not "
                     "available.");
    }
    const bool modes = data.get_child_optional("custom_modes") != boost::none;
    // Some settings saves already write the custom modes, and this branch avoids a second write.
    // It needs the settings to be present as well: with modes but no settings, nothing has written
    // them yet and the next branch does it.
    if (modes && settings && settingsSaveWritesCustomModes()) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "WrenDevice: saveDevice: custom modes saved with the settings");
    } else if (modes) {
        const DeviceResult result = saveCustomModes(data);
        if (result != DEVICE_RESULT_OK) return result;
    } else {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "WrenDevice: saveDevice: Not saving custom modes to device because they are "
                     "not available (no changes in Ravenmark)");
    }
    // Parts are saved one after another and the first failure ends the save. Parts written before
    // it are not rolled back, so a failure here leaves new settings and modes on the watch with
    // the rules not fully saved.
    if (const auto rules = data.get_child_optional("rules")) {
        const DeviceResult result = saveRules(*rules);
        if (result != DEVICE_RESULT_OK) return result;
    } else {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "WrenDevice: saveDevice: Not saving rules to device because they are not "
                     "available (no changes in Ravenmark)");
    }
    // The dot separates path levels in the property tree, so this looks for a Plans node under
    // kfl. Being the last step, its result is the result of the whole save.
    if (hasOption("trainingprogram") && data.get_child_optional("kfl.Plans"))
        return saveTrainingProgram(data);
    return DEVICE_RESULT_OK;
}

// Builds the program's image from the tree and sends it through writeArea. The program object owns
// the data pointer's holder, so it has to outlive the write, as it does here.
DeviceResult WrenDevice::saveTrainingProgram(const ptree& tree) {
    const std::string name = getClassName();
    const WrenTrainingProgram program(tree);
    // The validity test comes before the address, data and size are used, so contents that could
    // not be converted never reach the watch.
    if (!program.valid) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::saveTrainingProgram: invalid training program contents", name.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    int step = 0;
    // An empty program is written as its header alone, without the rest of the data; otherwise the
    // full size is sent.
    const int result = writeArea(program.address, program.data.get(),
                                 program.empty ? program.headerSize() : program.size, step);
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     step == 0 ? "%s::saveTrainingProgram: write failed: %s"
                               : "%s::saveTrainingProgram: finalize failed: %s",
                     name.c_str(), taskName(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}
