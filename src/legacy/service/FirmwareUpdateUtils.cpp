/*
 * Reads a device's settings out, as a property tree or as single KFL nodes in text form, and
 * writes them back. saveSettings and getSettingsNode produce what restoreSettings takes, while
 * restoreBinaryAreas writes a whole tree after matching its area table to the device. What a
 * device can do is found by casting its driver: Tarn for reading KFL, NSP for writing it, Moa for
 * binary areas.
 */
#include "legacy/service/FirmwareUpdateUtils.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/moa/MoaDevice.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <exception>
#include <set>
#include <sstream>

namespace Util {

namespace {

using boost::property_tree::ptree;

// Fits the saved table to the watch's present areas.
void updateBinaryAreaTree(ptree& saved, ptree& current) {
    // Names are collected first and erased in a second pass, because erasing inside the range loop
    // would invalidate its iterator.
    std::set<std::string> dropped;
    for (auto& entry : saved) {
        if (entry.first != "BinaryDataArea") continue;
        ptree& area = entry.second;
        const std::string name = area.get<std::string>("Name", "");
        // Unnamed entries cannot be matched and stay as they are. This also keeps the empty name
        // out of the dropped set, on which the erase pass relies.
        if (name.empty()) continue;
        bool found = false;
        // The returned reference may be used only once found has been checked.
        const ptree& now = MoaDevice::findBinaryArea(found, current, name);
        if (!found) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "FirmwareUpdateUtils::updateBinaryAreaTree: BinaryArea %s not available "
                         "anymore",
                         name.c_str());
            dropped.insert(name);
            continue;
        }
        // A missing or unreadable number counts as 0 on both sides. For example, an area saved
        // with size 4096 at address 100 is dropped if the size is now 8192, but kept with address
        // 200 if only its place has changed.
        const auto savedSize = area.get<std::uint32_t>("Size", 0);
        const auto size = now.get<std::uint32_t>("Size", 0);
        if (savedSize != size) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "FirmwareUpdateUtils::updateBinaryAreaTree: Size of the BinaryArea %s "
                         "has changed (%u -> %u)",
                         name.c_str(), savedSize, size);
            dropped.insert(name);
            continue;
        }
        const auto savedAddress = area.get<std::uint32_t>("Address", 0);
        const auto address = now.get<std::uint32_t>("Address", 0);
        if (savedAddress != address) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "FirmwareUpdateUtils::updateBinaryAreaTree: Address of the BinaryArea "
                         "%s has changed (%u -> %u)",
                         name.c_str(), savedAddress, address);
            // Changes the caller's tree in place, so the new address is part of what is written to
            // the device.
            area.put("Address", address);
        }
    }
    // Children without a Name read as "", which is never in the set, so they survive. erase
    // returns the next element, hence the step forward only in the other branch.
    for (auto it = saved.begin(); it != saved.end();) {
        if (dropped.count(it->second.get<std::string>("Name", "")) != 0)
            it = saved.erase(it);
        else
            ++it;
    }
}

}  // namespace

// The identity is put in before the driver is called, so the tree holds it even if loading then
// fails, unless the driver itself changes it.
DeviceResult saveSettings(const std::shared_ptr<EndDevice>& device, ptree& settings) {
    settings.put_child("device", device->getDeviceInfoTree());
    return device->loadSettings(settings);
}

DeviceResult getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& name,
                             std::string& text) {
    // Cleared first so that no early return leaves an earlier node's text behind.
    text.clear();
    const auto watch = std::dynamic_pointer_cast<TarnDevice>(device);
    if (!watch) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareUpdateUtils::getSettingsNode: Device class type %s does not support "
                     "kfl Reading.",
                     device ? device->getClassName().c_str() : "");
        return DEVICE_RESULT_NOT_SUPPORTED;
    }
    std::string reply;
    // For the name "TimelinePart" the request is "<kfl.TimelinePart/>".
    const DeviceResult result = watch->getKflData("<kfl." + name + "/>", reply);
    if (result != DEVICE_RESULT_OK) return result;
    std::istringstream in(reply);
    std::stringstream rest;
    std::stringstream slice;
    streamNodeSlice(name, in, rest, slice, false);
    // The slice always starts with the opening tag: alone, the reply had no such node, and a
    // bare tag written back would be no node either.
    const std::string element = slice.str();
    // A node absent from the reply still counts as success, so a caller must test the text as well
    // as the result.
    if (element.empty() || element == "<" + name + ">") return DEVICE_RESULT_OK;
    text = "<kfl>" + element + "</kfl>";
    return DEVICE_RESULT_OK;
}

// Drops the result, so a failed exchange and an absent node look the same; use the other overload
// where that matters.
std::string getSettingsNode(const std::shared_ptr<EndDevice>& device, const std::string& name) {
    std::string text;
    getSettingsNode(device, name, text);
    return text;
}

// The device must not be null. A failure is remembered in restored and does not stop the later
// steps.
bool restoreSettings(const std::shared_ptr<EndDevice>& device, const ptree& settings,
                     const std::string& timelinePart, const std::string& deviceHistory) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "restoreSettings: restoring kfl path");
    bool restored = true;
    if (!settings.empty()) {
        const DeviceResult result = device->saveSettings(settings);
        if (result != DEVICE_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "FirmwareUpdateUtils::restoreSettings: Failed to set "
                         "'kfl.DeviceSettings. Error(%d)",
                         static_cast<int>(result));
            restored = false;
        }
    }
    // Returns before the cast, so a device that is not an NSP one can still succeed when there is
    // only a settings tree to write.
    if (timelinePart.empty() && deviceHistory.empty()) return restored;
    const auto nsp = std::dynamic_pointer_cast<NspEndDevice>(device);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareUpdateUtils::restoreSettings: Device class type %s does not "
                     "support kfl Writing.",
                     device->getClassName().c_str());
        return false;
    }
    // Captures restored by reference, so either text can turn the overall result to false. An
    // empty text is skipped and is no failure; the name serves only the log.
    const auto write = [&](const std::string& text, const char* name) {
        if (text.empty()) return;
        const DeviceResult result = nsp->setKflData(text);
        if (result == DEVICE_RESULT_OK) return;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareUpdateUtils::restoreSettings: Failed to set 'kfl.%s. Error(%d)", name,
                     static_cast<int>(result));
        restored = false;
    };
    write(timelinePart, "TimelinePart");
    write(deviceHistory, "DeviceHistory");
    return restored;
}

// The device must not be null, and the settings tree may come back altered.
DeviceResult restoreBinaryAreas(const std::shared_ptr<EndDevice>& device, ptree& settings) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "FirmwareUpdateUtils::restoreBinaryAreas: Restoring settings to device");
    try {
        const auto moa = std::dynamic_pointer_cast<MoaDevice>(device);
        // Refers into the settings tree and is no copy, so fitting the table changes the tree
        // passed on below. Without a saved table, a Moa driver or a readable current table, the
        // tree goes on as it was saved.
        const auto saved = settings.get_child_optional("kfl.BinaryDataAreas");
        if (saved && moa) {
            ptree current;
            if (moa->getBinaryAreas(current) == DEVICE_RESULT_OK)
                updateBinaryAreaTree(*saved, current);
        }
        // The data must be handed over before saveDevice, which takes no tree of its own.
        device->setDeviceData(settings);
        return device->saveDevice();
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "FirmwareUpdateUtils::restoreBinaryAreas: Got exception during settings "
                     "restore: %s",
                     e.what());
        return DEVICE_RESULT_OK;
    }
}

}  // namespace Util
