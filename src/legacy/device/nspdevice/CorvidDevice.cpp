/*
 * Implements a device that learns its memory sizes from the XML configuration the device itself
 * returns. The size getters share getMemorySize, which fills mMemorySizes on demand and answers 0
 * for a type that is not listed. start derives the image size from the external flash size, so it
 * depends on the same lookup. The create functions build a device only on an NspHost, and loading
 * or saving settings or the device reports "not implemented".
 */
#include "legacy/device/nspdevice/CorvidDevice.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <limits>
#include <sstream>

#include "core/common/DebugLog.h"
#include "core/common/DeviceXml.h"
#include "legacy/parley/protocols/NspHost.h"

namespace {

constexpr const char* kConfigurationPath = "kfl.DeviceConfiguration.SubdeviceConfiguration";

// The text as an unsigned 32-bit number; 0 when it is anything else ("12kB", "-1", too large).
std::uint32_t sizeOf(const std::string& text) {
    // Surrounding white space is allowed, so " 4096\n" gives 4096; a text of nothing else gives 0.
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = begin; i <= end; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Testing after every digit keeps the 64-bit value from wrapping: it is at most 4294967295
        // before the next multiplication by ten. "4294967296" therefore gives 0.
        if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

CorvidDevice::CorvidDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : TarnDevice(std::move(host), cache) {}

CorvidDevice::CorvidDevice(std::shared_ptr<Parley::NspHost> host) : TarnDevice(std::move(host)) {}

CorvidDevice::CorvidDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : TarnDevice(info, std::move(host)) {}

CorvidDevice::~CorvidDevice() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "~CorvidDevice()");
}

std::unique_ptr<EndDevice> CorvidDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                                DeviceInfoCache& cache) {
    // The cast shares ownership with the caller's pointer. A null host or one of another protocol
    // gives null, and the caller gets no device.
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CorvidDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<CorvidDevice>(std::move(nsp), cache);
}

std::unique_ptr<EndDevice> CorvidDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CorvidDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<CorvidDevice>(std::move(nsp));
}

void CorvidDevice::start() {
    // This lookup may send the configuration request to the device, so the host must be usable by
    // the time start is called.
    const std::uint32_t extFlash = getExtFlashSize();
    // A device listing no more than the space before the volume, or more than any image may
    // take, has no image: the difference would wrap or the allocation could not be served.
    mImageSize = extFlash > mImageOffset && extFlash <= mMaxImageSize ? extFlash - mImageOffset : 0;
}

std::string CorvidDevice::getClassName() { return "CorvidDevice"; }

unsigned CorvidDevice::getRamSize() { return getMemorySize("RAM"); }
// Flash is listed under the type name "ROM"; external flash has type names of its own.
unsigned CorvidDevice::getFlashSize() { return getMemorySize("ROM"); }

unsigned CorvidDevice::getExtFlashSize() {
    // NOR flash wins when both kinds are listed; NAND counts only if the NOR entry is missing or
    // 0.
    const std::uint32_t nor = getMemorySize("NORFLASH");
    return nor ? nor : getMemorySize("NANDFLASH");
}

unsigned CorvidDevice::getEepromSize() { return getMemorySize("EEPROM"); }

DeviceResult CorvidDevice::loadSettings(boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
DeviceResult CorvidDevice::saveSettings(const boost::property_tree::ptree&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
DeviceResult CorvidDevice::loadDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult CorvidDevice::saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }

std::uint32_t CorvidDevice::getMemorySize(const std::string& type) {
    // An empty map means that no sizes are known yet, so a failed read is tried again at the next
    // lookup. With the "firmware.upload" option the device is not asked, and only sizes already in
    // the map are found.
    if (mMemorySizes.empty() && !hasOption("firmware.upload")) readMemorySizesFromDevice();
    const auto it = mMemorySizes.find(type);
    return it == mMemorySizes.end() ? 0 : it->second;
}

void CorvidDevice::readMemorySizesFromDevice() {
    // Cleared before the request, so that a failure on the way leaves the map empty and not filled
    // with old sizes.
    mMemorySizes.clear();
    std::string reply;
    if (getKflData("<kfl.DeviceConfiguration/>", reply) != DEVICE_RESULT_OK) return;
    boost::property_tree::ptree tree;
    try {
        Util::readDeviceXml(reply, tree);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CorvidDevice::readMemorySizesFromDevice: Failed to convert to "
                     "property_tree [%s]",
                     reply.c_str());
        return;
    }
    // A reply without this path is no error: the map stays empty and every size reads as 0.
    const auto configuration = tree.get_child_optional(kConfigurationPath);
    if (!configuration) return;
    for (const auto& child : *configuration) {
        if (child.first != "Memory") continue;
        const std::string type = child.second.get<std::string>("Type", "");
        if (type.empty()) continue;
        // A later entry of the same type replaces the earlier one. An unreadable byte count is
        // stored as 0, which callers cannot tell from an unlisted type, but the entry still makes
        // the map non-empty and so stops further reads.
        mMemorySizes[type] = sizeOf(child.second.get<std::string>("Bytes", ""));
    }
}
