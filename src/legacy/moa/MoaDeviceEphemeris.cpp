// Satellite ephemeris files written into the Moa watch's areas.

#include <algorithm>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"

using boost::property_tree::ptree;

// Writes a satellite ephemeris file into the watch area whose name the caller's entry point gives.
// Both entry points end in updateSgeeFile, which finds the area's address and size, writes the
// bytes to raw memory and then runs a finalize task that carries the file's checksum. The order
// matters: the finalize runs only after the write has succeeded. Nothing here changes the cached
// device tree.
DeviceResult MoaDevice::updateSgee(const std::uint8_t* data, std::uint32_t length) {
    return updateSgeeFile(data, length, "GpsSGEE");
}

DeviceResult MoaDevice::updateGlonass(const std::uint8_t* data, std::uint32_t length) {
    return updateSgeeFile(data, length, "GlonassSGEE");
}

// Looks first in a copy of the cached tree and asks the watch only when the area is not listed
// there. An area still missing after that ends in DEVICE_RESULT_ERROR.
DeviceResult MoaDevice::updateSgeeFile(const unsigned char* data, unsigned long length,
                                       const std::string& name) {
    // A table read here is not kept: the cached one stays as it was.
    ptree tree = mDeviceData;
    bool found = false;
    // The entry points into the local tree, so that tree must outlive it, and the lookup is
    // repeated after getBinaryAreas has filled the tree.
    const ptree* entry = &findBinaryArea(found, tree, name);
    if (!found) {
        const DeviceResult fetched = getBinaryAreas(tree);
        if (fetched != DEVICE_RESULT_OK) return fetched;
        entry = &findBinaryArea(found, tree, name);
        if (!found) return DEVICE_RESULT_ERROR;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "MoaDevice::updateSgeeFile: found sgee area named %s", name.c_str());
    const std::uint64_t address = areaNumber(*entry, "Address");
    const std::uint64_t size = areaNumber(*entry, "Size");
    // A zero address or size marks an area that cannot be written, and nothing is sent for it.
    if (address == 0 || size == 0) return DEVICE_RESULT_ERROR;

    // The finalize names the whole file, also when the area takes only its start.
    const std::string checksum = Util::calcChecksum(data, length);
    // ChecksumDevice takes precedence over Checksum, and an area with neither gives an empty text.
    const std::string current = entry->get_child_optional("ChecksumDevice")
                                    ? entry->get<std::string>("ChecksumDevice")
                                    : entry->get<std::string>("Checksum", "");
    if (current == checksum)
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "MoaDevice::updateSgeeFile: checksums matches");

    // The write is cut to the area: a file of 70000 bytes for an area of 65536 sends the first
    // 65536.
    Task::NSP::WritePmemRaw write(static_cast<std::uint32_t>(address), data,
                                  static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size)),
                                  this);
    write.setTimeout(Task::NSP::WritePmemRaw::kDefaultWriteTimeout);
    prepareMemoryTask(write);
    int result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::updateSgeeFile: write failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }

    Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum finalize(this);
    prepareTask(finalize, false);
    finalize.setAddress(static_cast<std::uint32_t>(address));
    finalize.setChecksum(checksum);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::updateSgeeFile: finalize failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "MoaDevice::updateSgeeFile: succeeded to location %u",
                 static_cast<unsigned>(address));
    return DEVICE_RESULT_OK;
}
