// The whole Moa watch: the settings tree (KFL settings, logbook, points of interest, area
// table) and the new moves loaded into the device tree; the device tree saved.
#include <boost/property_tree/ptree.hpp>

#include "legacy/moa/MoaDevice.h"

using boost::property_tree::ptree;

namespace {

// Progress weights of the settings-tree load, of a total of 100.
constexpr std::uint32_t kLoadTotal = 100;
constexpr std::uint32_t kSettingsWeight = 25;
constexpr std::uint32_t kLogBookWeight = 25;
constexpr std::uint32_t kPoisWeight = 20;
constexpr std::uint32_t kAreasWeight = 25;

}  // namespace

DeviceResult MoaDevice::loadSettings(ptree& settings) {
    return loadSettings(settings, kLoadKflSettings | kLoadPois | kLoadLogBook | kLoadBinaryAreas);
}

DeviceResult MoaDevice::loadSettings(ptree& settings, unsigned flags) {
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    setupProgress(kLoadTotal);
    // Each step's weight is set before it runs; beginning the next one reports it done.
    mProgressHandler.stepWeight = kSettingsWeight;
    if (flags & kLoadKflSettings) {
        const DeviceResult result = loadKflSettings(settings);
        if (result != DEVICE_RESULT_OK) return result;
    }
    mProgressHandler.beginStep(kLogBookWeight);
    if (flags & kLoadLogBook) {
        const DeviceResult result = loadKflLogBookInfo(settings);
        if (result != DEVICE_RESULT_OK) return result;
    }
    mProgressHandler.beginStep(kPoisWeight);
    DeviceResult result = DEVICE_RESULT_OK;
    if (flags & kLoadPois) {
        // POIs that cannot be read are no reason to stop; the area table still counts.
        result = loadKflPOIs(settings);
        if (result != DEVICE_RESULT_OK && result != DEVICE_RESULT_NOT_VALID_DATA) return result;
    }
    mProgressHandler.beginStep(kAreasWeight);
    if (flags & kLoadBinaryAreas) {
        const DeviceResult areas = getKflBinaryAreas(settings);
        if (areas != DEVICE_RESULT_OK) return areas;
        result = DEVICE_RESULT_OK;
    }
    mProgressHandler.clear();
    return result;
}

DeviceResult MoaDevice::loadDevice() { return loadDevice(MOVE_LOAD_NEW); }

DeviceResult MoaDevice::loadDevice(MoveLoadFilter filter) {
    mDeviceData.clear();
    mDeviceData.put_child("device", getDeviceInfoTree());
    const DeviceResult result = loadSettings(mDeviceData);
    if (result != DEVICE_RESULT_OK) return result;
    return loadMoves(mDeviceData, filter);
}

DeviceResult MoaDevice::saveDevice() {
    const ptree data = mDeviceData;
    return saveSettings(data);
}
