// The firmware update of one legacy device with a KFI image.
#include "legacy/service/ConnectedDevice.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/FirmwareUpdateResult.h"
#include "kbem/KflDescriptor.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspSystemTasks.h"
#include "legacy/device/nsp/NspFirmwareTasks.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/service/FirmwareUpdateUtils.h"
#include "legacy/service/MobileApp.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/WrenDeviceBase.h"
#include "legacy/wren/WrenSettingsJson.h"
#include "platform/file/RegularFile.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

namespace Vellum {
namespace MobileService {

namespace {

constexpr std::uint32_t kKfi1 = 0x3149464b;  // "KFI1" read little-endian
constexpr std::uint32_t kKfi2 = 0x3249464b;
constexpr std::uint32_t kKfi3 = 0x3349464b;
constexpr std::uint32_t kLargestChunk = 512;
constexpr int kLoaderAttempts = 3;
constexpr int kUploadStartTries = 4;

#define UPDATE_LOG(level, format, ...)                                                  \
    ____debugOut(level, __FILE__, __LINE__, "ConnectedDevice::updateFirmware: " format, \
                 ##__VA_ARGS__)

using Parley::Wren::taskName;

float seconds(std::chrono::milliseconds wait) { return static_cast<float>(wait.count()) / 1000.0f; }

// Where the kept copy names the firmware it was read under: the software version (in the
// device's identity, which every copy carries) and, on a third-generation watch, the
// descriptors of its POI block with the groups that list their fields. Copies kept before
// those groups were noted name the POI block's own descriptors; older ones, the watch's whole
// descriptor set.
constexpr const char* kVersionKey = "device.version.software";
constexpr const char* kPoiDescriptorsKey = "device.poi_block_descriptors";
constexpr const char* kPoiOwnDescriptorsKey = "device.poi_descriptors";
constexpr const char* kDescriptorsKey = "device.descriptors";
// The custom modes the older Wrens and the SkyCuff read as a tree.
constexpr const char* kCustomModesTree = "custom_modes";

// Descriptor texts as one digest; empty when there are none.
std::string digestOf(const std::vector<std::string>& descriptors) {
    std::string text;
    for (const std::string& descriptor : descriptors) text += descriptor + '\n';
    if (text.empty()) return text;
    return Util::calcChecksum(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Whether the kept bytes at `key` go onto the device as they are: a third-generation watch's
// POIs onto the descriptors their block was written under, any other bytes onto the software
// version they were read under. A copy that noted the watch's whole descriptor set only needs
// that same set; one that noted neither, the same version. One that noted the POI block's own
// descriptors alone cannot tell a group that lists their fields renumbered since: it needs
// those descriptors and the same version.
bool keptBytesFit(const boost::property_tree::ptree& kept, const std::string& key,
                  const std::shared_ptr<EndDevice>& device) {
    const auto sameVersion = [&] {
        const auto version = kept.get_optional<std::string>(kVersionKey);
        return version &&
               *version == device->getDeviceInfoTree().get<std::string>("version.software", "");
    };
    if (key == KeptBytes::kPoisKey) {
        if (const auto watch = std::dynamic_pointer_cast<MoaDevice>(device)) {
            if (const auto pois = kept.get_optional<std::string>(kPoiDescriptorsKey))
                return !pois->empty() && *pois == digestOf(watch->getPoiDescriptors());
            if (const auto own = kept.get_optional<std::string>(kPoiOwnDescriptorsKey))
                return !own->empty() && *own == digestOf(watch->getPoiDescriptors(false)) &&
                       sameVersion();
            if (const auto whole = kept.get_optional<std::string>(kDescriptorsKey))
                return *whole == digestOf(watch->getDescriptors()->getRawPathDescriptors());
        }
    }
    return sameVersion();
}

// The name a message gives the kept part at `key`.
std::string partName(const char* key) {
    for (const KeptBytes::Part& part : KeptBytes::kParts)
        if (std::string(part.key) == key) return part.name;
    return key;
}

// Whether a settings save of the driver writes the kept part at `key`.
bool savesKeptPart(const std::shared_ptr<EndDevice>& device, const std::string& key) {
    if (key == KeptBytes::kPoisKey) return std::dynamic_pointer_cast<MoaDevice>(device) != nullptr;
    const auto wren = std::dynamic_pointer_cast<WrenDeviceBase>(device);
    return wren && wren->savesKeptCustomModes();
}

}  // namespace

// What one update carries from step to step.
struct ConnectedDevice::UpdateState {
    std::string file;
    bool backupRestore = false;
    std::string serial;
    std::vector<std::uint8_t> image;
    std::uint32_t identifier = 0;
    std::uint32_t headerLength = 32;
    boost::property_tree::ptree settings;
    std::string timelinePart;
    std::string deviceHistory;
    // A part of the device's data the backup could neither convert nor keep as it is.
    std::string unkept;
    // The settings to restore are the copy kept in the library: it is marked for restore once
    // the device is in its loader, before the image goes.
    bool kept = false;
    // The device that got the body: its answer to the finish and its family decide the rest.
    std::shared_ptr<EndDevice> programmed;
    bool startApp = false;
};

int ConnectedDevice::runUpdateTask(Task::DeviceTask& task) { return task.runTask(); }

void ConnectedDevice::reportProgress(int percent, const std::string& serial) {
    if (mApp) mApp->firmwareUpdateProgress(percent, serial);
}

int ConnectedDevice::finishUpdate(UpdateState& state, int code, const std::string& message) {
    if (mApp) mApp->firmwareUpdateFinished(code, state.serial, message);
    return code == FIRMWARE_UPDATE_OK ? SYNC_RESULT_OK : SYNC_RESULT_ERROR;
}

int ConnectedDevice::updateFirmware(const std::string& file, bool backupRestore) {
    std::lock_guard<std::mutex> update(mUpdateMutex);
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        if (mApp) mApp->firmwareUpdateFinished(FIRMWARE_UPDATE_NO_DEVICE_CONNECTED, "", "");
        return SYNC_RESULT_DEVICE_NOT_CONNECTED;
    }
    UpdateState state;
    state.file = file;
    state.backupRestore = backupRestore;
    state.serial = device->getSerialNumber();
    std::lock_guard<std::mutex> transfer(mTransferMutex);
    if (file.empty()) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "No firmware update available for device (%s)",
                   state.serial.c_str());
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE,
                            "No firmware update available");
    }
    boost::system::error_code error;
    if (!boost::filesystem::exists(file, error) || error) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "image file (%s) does not exist", file.c_str());
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE, "File does not exist");
    }
    UPDATE_LOG(LOG_LEVEL_INFO, "manual firmwareUpdate with image file %s", file.c_str());
    try {
        return runUpdate(state);
    } catch (const std::exception& e) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "exception catched during firmware update device (%s): %s",
                   state.serial.c_str(), e.what());
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE,
                            std::string("Exception in firmware update: ") + e.what());
    }
}

int ConnectedDevice::runUpdate(UpdateState& state) {
    // Bounded and never blocking: a pipe or a device named as the image fails here at once.
    if (RegularFile::read(state.file, kMaxKfiImageSize, state.image) !=
        RegularFile::Outcome::kRead) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "file read failure for file: %s", state.file.c_str());
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE, "Failed to read file");
    }
    const std::size_t length = state.image.size();
    if (length <= 3) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "file %s too short (%zu bytes)", state.file.c_str(), length);
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE, "File too short");
    }
    state.identifier = static_cast<std::uint32_t>(state.image[0]) |
                       static_cast<std::uint32_t>(state.image[1]) << 8 |
                       static_cast<std::uint32_t>(state.image[2]) << 16 |
                       static_cast<std::uint32_t>(state.image[3]) << 24;
    if (state.identifier != kKfi1 && state.identifier != kKfi2 && state.identifier != kKfi3) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "invalid KFI header ID 0x%08x", state.identifier);
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE, "Invalid KFI file");
    }
    state.headerLength = state.identifier == kKfi3 ? 40 : 32;
    if (length < state.headerLength) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "file %s too short (was %zu, expected at least %u)",
                   state.file.c_str(), length, state.headerLength);
        return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_READ_FILE, "KFI file too short");
    }
    reportProgress(2, state.serial);

    if (state.backupRestore) {
        UPDATE_LOG(LOG_LEVEL_INFO, "backup settings from device");
        if (!backupSettings(state)) {
            return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS,
                                state.unkept.empty() ? std::string("Failed to backup settings")
                                                     : "Failed to backup settings: the " +
                                                           state.unkept + " cannot be kept");
        }
    } else {
        UPDATE_LOG(LOG_LEVEL_INFO, "backup-restore is disabled for this update");
    }
    reportProgress(5, state.serial);

    if (!enterLoader(state)) return SYNC_RESULT_ERROR;
    // Until now the device holds what it held, and an update that ended here leaves the mark as
    // it was: from here on it may lose its data, and the kept copy is the one to restore until
    // a restore of it succeeds.
    if (state.kept) {
        LogLibrary* library = LogLibrary::appInstance();
        if (!library || !library->setFirmwareRestorePending(state.serial, true)) {
            UPDATE_LOG(LOG_LEVEL_ERROR, "storing the settings of device (%s) failed",
                       state.serial.c_str());
            return finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_BACKUP_SETTINGS,
                                "Failed to backup settings");
        }
    }
    if (!transferImage(state)) return SYNC_RESULT_ERROR;
    if (!restartIntoApplication(state, state.startApp)) return SYNC_RESULT_ERROR;
    if (!restoreAfterUpdate(state)) return SYNC_RESULT_ERROR;

    reportProgress(100, state.serial);
    UPDATE_LOG(LOG_LEVEL_INFO, "firmware update completed.");
    return finishUpdate(state, FIRMWARE_UPDATE_OK, "");
}

bool ConnectedDevice::backupSettings(UpdateState& state) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
        return false;
    }
    LogLibrary* library = LogLibrary::appInstance();
    const bool moa = std::dynamic_pointer_cast<MoaDevice>(device) != nullptr;
    const auto loadKept = [&] {
        bool complete = library->getFirmwareSettingsData(state.serial, state.settings);
        if (moa) {
            complete = library->getFirmwareSettingsNode(state.serial, "TimelinePart",
                                                        state.timelinePart) &&
                       complete;
            complete = library->getFirmwareSettingsNode(state.serial, "DeviceHistory",
                                                        state.deviceHistory) &&
                       complete;
        }
        return complete;
    };
    if (device->hasOption("firmware.upload")) {
        // In its loader the device has no settings to give: what an earlier attempt stored
        // goes back after the update, if anything.
        if (library) loadKept();
        state.kept =
            !state.settings.empty() || !state.timelinePart.empty() || !state.deviceHistory.empty();
        return true;
    }
    // A restore of the kept copy that never succeeded may have left the device half written
    // (a custom-mode store erased): the kept copy goes back, not what the device holds now.
    bool pendingUnreadable = false;
    std::string unreadableVersion;
    if (library && library->isFirmwareRestorePending(state.serial)) {
        if (loadKept()) {
            UPDATE_LOG(LOG_LEVEL_INFO,
                       "settings of device (%s) kept by an earlier update were not restored "
                       "yet: restoring the kept copy",
                       state.serial.c_str());
            state.kept = true;
            return true;
        }
        UPDATE_LOG(LOG_LEVEL_ERROR,
                   "settings of device (%s) kept by an earlier update cannot be read: reading "
                   "the device",
                   state.serial.c_str());
        unreadableVersion = state.settings.get<std::string>(kVersionKey, "");
        state.settings.clear();
        state.timelinePart.clear();
        state.deviceHistory.clear();
        pendingUnreadable = true;
    }
    // Everything is read before anything is stored, so a failed read never replaces the copy
    // an earlier attempt kept.
    const DeviceResult read = Util::saveSettings(device, state.settings);
    if (read != DEVICE_RESULT_OK) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "loading settings of device (%s) failed: %s",
                   state.serial.c_str(), EndDevice::getResultStr(read).c_str());
        return false;
    }
    // A part that would be lost stops the update while the device still holds it.
    if (const auto unkept = state.settings.get_optional<std::string>(KeptBytes::kUnkeptKey)) {
        state.unkept = *unkept;
        UPDATE_LOG(LOG_LEVEL_ERROR,
                   "the %s of device (%s) can neither be read nor kept as they are: not updating",
                   state.unkept.c_str(), state.serial.c_str());
        return false;
    }
    if (moa) {
        for (const auto& node : {std::make_pair("TimelinePart", &state.timelinePart),
                                 std::make_pair("DeviceHistory", &state.deviceHistory)}) {
            const DeviceResult result = Util::getSettingsNode(device, node.first, *node.second);
            if (result != DEVICE_RESULT_OK) {
                UPDATE_LOG(LOG_LEVEL_ERROR, "loading %s of device (%s) failed: %s", node.first,
                           state.serial.c_str(), EndDevice::getResultStr(result).c_str());
                return false;
            }
        }
        // The POIs a copy keeps as bytes are encoded over the descriptors of the POI block;
        // without any such descriptor only the same whole set decodes them alike.
        const auto watch = std::static_pointer_cast<MoaDevice>(device);
        const std::string pois = digestOf(watch->getPoiDescriptors());
        if (!pois.empty()) {
            state.settings.put(kPoiDescriptorsKey, pois);
        } else {
            const std::string whole = digestOf(watch->getDescriptors()->getRawPathDescriptors());
            if (!whole.empty()) state.settings.put(kDescriptorsKey, whole);
        }
    }
    // The copy the mark named may still hold what a half-written device lost (one part of it
    // unreadable, or its file damaged): it is set aside before the fresh read replaces it, and
    // while it cannot be, nothing replaces it.
    if (pendingUnreadable) library->setAsideFirmwareSettings(state.serial, unreadableVersion);
    std::string unkeptWhy;
    bool stored = library != nullptr &&
                  library->setFirmwareSettingsData(state.serial, state.settings, &unkeptWhy);
    if (!unkeptWhy.empty()) {
        state.unkept = "settings read from the device";
        UPDATE_LOG(LOG_LEVEL_ERROR, "the settings of device (%s) cannot be kept (%s): not updating",
                   state.serial.c_str(), unkeptWhy.c_str());
    }
    if (stored && moa) {
        stored =
            library->setFirmwareSettingsNode(state.serial, "TimelinePart", state.timelinePart) &&
            library->setFirmwareSettingsNode(state.serial, "DeviceHistory", state.deviceHistory);
    }
    // The mark named the copy that could not be read; the fresh one is marked only once the
    // device is in its loader, so an update that ends before leaves the next one to read the
    // device again, not to write this copy over what changed on it meanwhile.
    if (stored && pendingUnreadable)
        stored = library->setFirmwareRestorePending(state.serial, false);
    // Not marked for restore yet: an update that never gets the device into its loader leaves
    // it as it is, and the next one reads it again.
    state.kept = stored;
    if (!stored) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "storing the settings of device (%s) failed",
                   state.serial.c_str());
    }
    return stored;
}

bool ConnectedDevice::enterLoader(UpdateState& state) {
    const auto fail = [&](const std::string& message) {
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_SET_PROGRAM_MODE, message);
        return false;
    };
    bool timedOut = false;
    std::shared_ptr<EndDevice> current = getDevice();
    for (int attempt = 0;; ++attempt) {
        if (current && current->hasOption("firmware.bootupdate")) {
            UPDATE_LOG(LOG_LEVEL_INFO, "preparing device for firmware update");
            const std::shared_ptr<EndDevice> device = getDevice();
            if (!device) {
                UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
                return fail("Device not available");
            }
            setWaitForDevice(true);
            // A device that reboots at once may never answer: a time-out on the second send,
            // or a protocol error on the third, counts as sent.
            bool sent = false;
            int result = 0;
            for (int send = 0; send < 3 && !sent; ++send) {
                Task::NSP::SystemUpdateMode command(device.get());
                command.mMaxRetries = 2;
                command.mRetriesLeft = 2;
                result = runUpdateTask(command);
                // An acknowledgement counts whenever it comes: a first request may be lost.
                if (result == Task::TASK_RESULT_OK) sent = true;
                if (send == 1 && result == Task::TASK_RESULT_ERROR_TIMEOUT) sent = timedOut = true;
                if (send == 2 && result == Task::TASK_RESULT_PROTOCOL_ERROR) sent = timedOut = true;
            }
            if (!sent) {
                setWaitForDevice(false);
                UPDATE_LOG(LOG_LEVEL_ERROR, "failed to put device (%s) into update mode: %s",
                           state.serial.c_str(), taskName(result));
                return fail(std::string("Failed to put device into update mode: ") +
                            taskName(result));
            }
            UPDATE_LOG(LOG_LEVEL_DEBUG, "waiting for device restart");
            if (!waitForDeviceRestart(seconds(mTiming.loaderBootDelay))) {
                UPDATE_LOG(LOG_LEVEL_ERROR, "timeout while waiting for device (%s) restart",
                           state.serial.c_str());
                return fail("Timeout waiting for device restart");
            }
            current = getDevice();
            if (!current) {
                UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
                return fail("Device not available");
            }
        }
        if (current && current->hasOption("firmware.upload")) return true;
        if (!timedOut) {
            UPDATE_LOG(LOG_LEVEL_ERROR, "device (%s) does not support firmware update",
                       state.serial.c_str());
            return fail("Device does not support firmware update");
        }
        if (attempt + 1 >= kLoaderAttempts) {
            setWaitForDevice(false);
            UPDATE_LOG(LOG_LEVEL_ERROR, "failed to put device (%s) into update mode: Timeout",
                       state.serial.c_str());
            return fail("Failed to put device into update mode: timeout");
        }
    }
}

bool ConnectedDevice::transferImage(UpdateState& state) {
    const auto fail = [&](const std::string& message) {
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE, message);
        return false;
    };
    reportProgress(10, state.serial);
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
        return fail("Device not available");
    }
    UPDATE_LOG(LOG_LEVEL_DEBUG, "Device FriendlyName after reboot is: %s",
               device->getFriendlyName().c_str());
    UPDATE_LOG(LOG_LEVEL_INFO, "starting firmware update");

    const std::uint8_t* header = state.image.data();
    bool accepted = false;
    for (int attempt = 0; attempt < kUploadStartTries && !accepted; ++attempt) {
        int result;
        if (state.identifier == kKfi3 && device->getDeviceFamily() != "Tamar") {
            UPDATE_LOG(LOG_LEVEL_DEBUG, "FirmwareV3UploadStart");
            Task::NSP::FirmwareV3UploadStart start(header, state.headerLength, device.get());
            result = runUpdateTask(start);
        } else {
            UPDATE_LOG(LOG_LEVEL_DEBUG, "FirmwareUploadStart");
            Task::NSP::FirmwareUploadStart start(header, state.headerLength, device.get());
            result = runUpdateTask(start);
        }
        if (result == Task::TASK_RESULT_OK) {
            accepted = true;
            break;
        }
        UPDATE_LOG(LOG_LEVEL_ERROR, "error during firmware update device (%s): %s",
                   state.serial.c_str(), taskName(result));
        // A stop ends the tries: the device is not asked again.
        if (!pause(mTiming.uploadRetryPause)) break;
    }
    if (!accepted) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Giving up.");
        return fail("Giving up");
    }

    mProgress = 10;
    const std::uint32_t chunkSize = std::min(device->getMaxDataSize(), kLargestChunk);
    UPDATE_LOG(LOG_LEVEL_DEBUG, "starting firmware data transfer. maxDataLen=%d",
               static_cast<int>(chunkSize));
    const std::size_t bodyLength = state.image.size() - state.headerLength;
    // A device that takes no data would never get the body.
    if (bodyLength > 0 && chunkSize == 0) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) firmware update failed: maximum data length 0",
                   state.serial.c_str());
        return fail("Update failed: the device takes no data");
    }
    std::size_t sent = 0;
    while (sent < bodyLength) {
        const std::uint32_t chunk =
            static_cast<std::uint32_t>(std::min<std::size_t>(bodyLength - sent, chunkSize));
        UPDATE_LOG(LOG_LEVEL_TRACE, "Transferring next %d bytes. remaining=%d",
                   static_cast<int>(chunk), static_cast<int>(bodyLength - sent));
        Task::NSP::FirmwareUploadData data(state.image.data() + state.headerLength + sent, chunk,
                                           device.get());
        const int result = runUpdateTask(data);
        if (result != Task::TASK_RESULT_OK) {
            UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) firmware update failed: %s",
                       state.serial.c_str(), taskName(result));
            return fail(std::string("Update failed: ") + taskName(result));
        }
        sent += chunk;
        const float share = static_cast<float>(sent) / static_cast<float>(bodyLength);
        const int percent = static_cast<int>((share * 0.7f + 0.1f) * 100.0f);
        if (percent > mProgress) {
            reportProgress(percent, state.serial);
            mProgress = percent;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    UPDATE_LOG(LOG_LEVEL_INFO, "firmware update done, continuing. (%f seconds)", took);
    state.image.clear();
    state.image.shrink_to_fit();
    reportProgress(80, state.serial);

    Task::NSP::FirmwareUploadFinished finish(device.get());
    const int finished = runUpdateTask(finish);
    if (finished == Task::TASK_RESULT_OK) {
        UPDATE_LOG(LOG_LEVEL_INFO, "FirmwareUploadFinished acknowledged by device.");
        state.startApp = std::dynamic_pointer_cast<MoaDevice>(device) != nullptr;
    } else if (finished != Task::TASK_RESULT_NOT_SUPPORTED) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) finishUploadTask Error: %s", state.serial.c_str(),
                   taskName(finished));
        return fail(std::string("Finishing firmware upload failed: ") + taskName(finished));
    }
    state.programmed = device;
    return true;
}

bool ConnectedDevice::restartIntoApplication(UpdateState& state, bool startApp) {
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE, "Device not available");
        return false;
    }
    int result;
    setWaitForDevice(true);
    if (startApp) {
        UPDATE_LOG(LOG_LEVEL_INFO, "Starting application...");
        Task::NSP::SystemStartApp command(device.get());
        result = runUpdateTask(command);
    } else {
        UPDATE_LOG(LOG_LEVEL_INFO, "Resetting device...");
        Task::NSP::SystemReset command(device.get());
        result = runUpdateTask(command);
    }
    if (result != Task::TASK_RESULT_OK) {
        setWaitForDevice(false);
        if (startApp) {
            UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) startApp Error: %s", state.serial.c_str(),
                       taskName(result));
            finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE,
                         std::string("Start app error: ") + taskName(result));
        } else {
            UPDATE_LOG(LOG_LEVEL_ERROR, "Error: %s", taskName(result));
            finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE,
                         std::string("Resetting device failed: ") + taskName(result));
        }
        return false;
    }
    const auto delay = startApp ? mTiming.startAppBootDelay : mTiming.resetBootDelay;
    if (!waitForDeviceRestart(seconds(delay))) {
        const char* message = startApp ? "Waiting for device restart failed"
                                       : "Waiting for device restart after reset failed";
        UPDATE_LOG(LOG_LEVEL_ERROR, "%s", message);
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS, message);
        return false;
    }
    reportProgress(94, state.serial);
    return true;
}

bool ConnectedDevice::restoreAfterUpdate(UpdateState& state) {
    if (!state.backupRestore) return true;
    reportProgress(97, state.serial);
    const std::shared_ptr<EndDevice> device = getDevice();
    if (!device) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "Device (%s) not available", state.serial.c_str());
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_PROGRAM_DEVICE, "Device not available");
        return false;
    }
    // Kept bytes go back only onto the firmware they were read under, and a part goes back
    // only through a driver that writes them; any other part goes back as before. What stays
    // out is named at the end, with the form it went back in instead if any, and the kept copy
    // is set aside where no later copy replaces it.
    boost::property_tree::ptree settings = state.settings;
    std::vector<std::string> left;
    const auto leave = [&](const char* key, const std::string& name, const char* why) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "the %s of device (%s) are not restored: %s", name.c_str(),
                   state.serial.c_str(), why);
        settings.erase(key);
        if (std::find(left.begin(), left.end(), name) == left.end()) left.emplace_back(name);
    };
    if (settings.find(kCustomModesTree) != settings.not_found() &&
        !savesKeptPart(device, KeptBytes::kCustomModesKey))
        leave(kCustomModesTree, partName(KeptBytes::kCustomModesKey),
              "the device's driver does not write them");
    for (const KeptBytes::Part& part : KeptBytes::kParts) {
        if (settings.find(part.key) == settings.not_found()) continue;
        if (!keptBytesFit(settings, part.key, device))
            leave(part.key, part.name, "they were kept under other firmware");
        else if (!savesKeptPart(device, part.key))
            leave(part.key, part.name, "the device's driver does not write them");
    }
    // What of a part left out still goes back in another form: the POI list, re-encoded for
    // the watch's descriptors, and the custom modes as converted. An empty POI list would only
    // erase the watch's POIs: it stays out too.
    const auto wayPoints = settings.get_child_optional(MoaDevice::kWayPointsKey);
    const bool listed = wayPoints.has_value();
    const bool pois = listed && !wayPoints->empty() && savesKeptPart(device, KeptBytes::kPoisKey);
    const std::string poisName = partName(KeptBytes::kPoisKey);
    if (listed && !pois && std::find(left.begin(), left.end(), poisName) != left.end()) {
        const std::string& path = MoaDevice::kWayPointsKey;
        const auto dot = path.rfind('.');
        settings.get_child(path.substr(0, dot)).erase(path.substr(dot + 1));
    }
    const bool modes = settings.find(kCustomModesTree) != settings.not_found();
    std::vector<std::string> notRestored;
    std::vector<std::string> otherForm;
    for (const std::string& name : left) {
        const char* form = nullptr;
        if (name == poisName && pois) form = "from their list";
        if (name == partName(KeptBytes::kCustomModesKey) && modes) form = "as converted";
        if (form)
            otherForm.push_back("the " + name + " were restored " + form +
                                ", but not as the bytes read");
        else
            notRestored.push_back(name);
    }
    const bool restored =
        Util::restoreSettings(device, settings, state.timelinePart, state.deviceHistory);
    LogLibrary* library = LogLibrary::appInstance();
    // A copy that went back but not whole is set aside before the next update's read replaces
    // it; one that did not go back at all stays marked, and the next update restores it.
    std::string aside;
    if (restored && !left.empty() && library) {
        const std::string path = library->setAsideFirmwareSettings(
            state.serial, state.settings.get<std::string>(kVersionKey, ""));
        aside = path.empty() ? "; the kept copy could not be set aside"
                             : "; the kept copy is in " + path;
    }
    // What could not go back holds no restore open: the next update reads the device.
    if (restored && library) library->setFirmwareRestorePending(state.serial, false);
    if (state.programmed && state.programmed->getDeviceFamily() == "Tamar") {
        UPDATE_LOG(LOG_LEVEL_INFO, "Resetting device after the settings are restored...");
        setWaitForDevice(true);
        Task::NSP::SystemReset reset(device.get());
        const int result = runUpdateTask(reset);
        if (result != Task::TASK_RESULT_OK) {
            setWaitForDevice(false);
            UPDATE_LOG(LOG_LEVEL_ERROR, "Error: %s", taskName(result));
            finishUpdate(
                state, FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS,
                std::string("Reset failed after restoring settings: ") + taskName(result) + aside);
            return false;
        }
        if (!waitForDeviceRestart(seconds(mTiming.resetBootDelay))) {
            finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS,
                         "Waiting for device restart failed after restoring settings" + aside);
            return false;
        }
    }
    if (!restored) {
        UPDATE_LOG(LOG_LEVEL_ERROR, "restoring the settings of device (%s) failed",
                   state.serial.c_str());
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS,
                     "Failed to restore settings");
        return false;
    }
    if (!left.empty()) {
        std::string text;
        if (!notRestored.empty()) {
            text = "the " + notRestored.front();
            for (std::size_t i = 1; i < notRestored.size(); ++i)
                text += " and the " + notRestored[i];
            text += " were not restored";
        }
        for (const std::string& clause : otherForm) text += (text.empty() ? "" : "; ") + clause;
        finishUpdate(state, FIRMWARE_UPDATE_FAILED_TO_RESTORE_SETTINGS,
                     "Failed to restore settings: " + text + aside);
        return false;
    }
    return true;
}

}  // namespace MobileService
}  // namespace Vellum
