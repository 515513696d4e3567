/*
 * Builds the Wren driver over an NSP host, sends the watch its satellite ephemeris and renames
 * keys in JSON objects. The ephemeris update runs two tasks in order, a raw write and a finalize
 * at the same address; the first to fail ends it, its task result turned into a device result.
 */
#include "legacy/wren/WrenDevice.h"

#include <algorithm>

#include "core/common/DebugLog.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/parley/protocols/NspHost.h"

WrenDevice::WrenDevice(std::shared_ptr<Parley::NspHost> host) : WrenDeviceBase(std::move(host)) {}

WrenDevice::WrenDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : WrenDeviceBase(std::move(host), cache) {}

WrenDevice::WrenDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : WrenDeviceBase(info, std::move(host)) {}

WrenDevice::~WrenDevice() = default;

std::unique_ptr<EndDevice> WrenDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host) {
    // The cast gives null for a null host as well as for a host of another kind, so both end in
    // the error below.
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<WrenDevice>(nsp);
}

// Goes through the one-argument constructor, so the cache given is not passed on.
std::unique_ptr<EndDevice> WrenDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache&) {
    return create(host);
}

std::string WrenDevice::getClassName() { return kClassName; }

DeviceResult WrenDevice::updateSgee(const std::uint8_t* data, std::uint32_t length) {
    const std::string name = getClassName();
    // A longer image is cut, not refused: of 170000 bytes given, the first 160000 are written.
    Task::NSP::WritePmemRaw write(kSgeeAddress, data, std::min(length, kSgeeMaxLength), this);
    write.mMaxRetryFlags = kSgeeRetryAnswers;
    write.mRetryDelay = kSgeeRetryDelay;
    prepareMemoryTask(write);
    int result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s::updateSgee: write failed: %s",
                     name.c_str(),
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    // Reached only once the write has succeeded, so a failed write is never finalized.
    Task::NSP::WritePmemRawFinalize finalize(kSgeeAddress, this);
    prepareTask(finalize, false);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s::updateSgee: finalize failed: %s",
                     name.c_str(),
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s::updateSgee: succeeded", name.c_str());
    return DEVICE_RESULT_OK;
}

void renameKey(std::unordered_map<std::string, ltjson::Json>& object, const std::string& from,
               const std::string& to) {
    if (from == to) return;
    const auto found = object.find(from);
    if (found == object.end()) return;
    // Moved out first, because the erase destroys the element and inserting under the new key may
    // rehash the map, which would invalidate the iterator.
    ltjson::Json value = std::move(found->second);
    object.erase(found);
    object[to] = std::move(value);
}
