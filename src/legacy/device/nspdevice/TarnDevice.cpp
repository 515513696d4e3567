#include "legacy/device/nspdevice/TarnDevice.h"

#include <algorithm>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/device/nsp/NspStatusTask.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/model/base/Utf8Support.h"

namespace {

bool isOneOf(const std::string& model, std::initializer_list<const char*> models) {
    return std::any_of(models.begin(), models.end(),
                       [&](const char* name) { return model == name; });
}

bool isEgretOrPetrel(const std::string& model) { return isOneOf(model, {"Egret", "Petrel"}); }

}  // namespace

TarnDevice::TarnDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery)
    : NspEndDevice(std::move(host), noQuery) {}

TarnDevice::TarnDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : NspEndDevice(std::move(host), cache) {}

TarnDevice::TarnDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : NspEndDevice(info, std::move(host)) {}

TarnDevice::~TarnDevice() = default;

bool TarnDevice::isValid() { return true; }
std::string TarnDevice::getClassName() { return "TarnDevice"; }
std::string TarnDevice::getDeviceFamily() { return "Tarn"; }

DeviceResult TarnDevice::readRam(std::uint32_t address, std::uint8_t* buffer,
                                 std::uint32_t length) {
    return NspEndDevice::readRam(address + kRamOffset, buffer, length);
}

DeviceResult TarnDevice::readFlash(std::uint32_t address, std::uint8_t* buffer,
                                   std::uint32_t length) {
    return NspEndDevice::readFlash(address + kFlashOffset, buffer, length);
}

// Capability tests.

bool TarnDevice::needsWaypointAltitude(const std::string& model, const std::string&) {
    return isEgretOrPetrel(model);
}

bool TarnDevice::needsWaypointMapping(const std::string& model, const std::string&) {
    return !isEgretOrPetrel(model);
}

bool TarnDevice::supportsUtf8Encoding(const std::string& model, const std::string& version) {
    return Vellum::supportsUtf8Encoding(model, version);
}

bool TarnDevice::supportsKflCustomModes(const std::string&, const std::string&) { return false; }

bool TarnDevice::supportAltiGraphRoutePoints(const std::string& model, const std::string& version) {
    if (model.empty() || version.empty()) return false;
    if (isOneOf(model, {"Kestrel", "Petrel"})) return true;
    const std::uint32_t key = Vellum::versionKeyOf(version);
    if (model == "Egret") return key >= NspVersion(1, 6, 0).key();
    return key >= NspVersion(2, 2, 20).key() && isOneOf(model, {"Bunting", "Avocet", "Moa"});
}

std::string TarnDevice::eswVersionText() const {
    const std::uint32_t version = getESWVersion();
    return std::to_string(version & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version >> 16);
}

bool TarnDevice::needsWaypointMapping() {
    return needsWaypointMapping(getModel(), eswVersionText());
}

bool TarnDevice::supportsUtf8Encoding() {
    return supportsUtf8Encoding(getModel(), eswVersionText());
}

bool TarnDevice::supportsKflCustomModes() {
    return supportsKflCustomModes(getModel(), eswVersionText());
}

bool TarnDevice::supportAltiGraphRoutePoints() {
    if (hasOption("supportAltiGraphRoutePoints")) return true;
    return supportAltiGraphRoutePoints(getModel(), eswVersionText());
}

bool TarnDevice::supportsBinaryArea() const { return false; }

// What the drivers override.

DeviceResult TarnDevice::loadRoutes(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::saveRoutes(const ltjson::Json&, std::string&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}
int TarnDevice::getMaxPoiCount() const { return -1; }
DeviceResult TarnDevice::loadPOIs(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::savePOIs(const ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::loadCustomModes(ltjson::Json&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::saveCustomModes(const ltjson::Json&, std::string&, std::string&) {
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult TarnDevice::loadApps(ltjson::Json&, bool) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult TarnDevice::loadSettings(sjson::Object&) { return DEVICE_RESULT_NOT_IMPLEMENTED; }
DeviceResult TarnDevice::saveSettings(const sjson::Object&) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
DeviceResult TarnDevice::updateSgee(const std::uint8_t*, std::uint32_t) { return DEVICE_RESULT_OK; }
DeviceResult TarnDevice::updateGlonass(const std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_OK;
}
void TarnDevice::validateSettings(const boost::property_tree::ptree&) {}

// PMEM log slices.

int TarnDevice::getPMemSliceCount() {
    Task::NSP::PMemCount task(6, "NSP::PMemSliceCount", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

bool TarnDevice::PMemSliceBegin() {
    Task::NSP::PMemStep task(7, "NSP::PMemSliceBegin", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

bool TarnDevice::PMemSliceNext() {
    Task::NSP::PMemStep task(8, "NSP::PMemSliceNext", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

int TarnDevice::getPMemDataCount() {
    Task::NSP::PMemCount task(9, "NSP::PMemDataCount", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK ? task.getCount() : -1;
}

bool TarnDevice::PMemDataBegin() {
    Task::NSP::PMemStep task(10, "NSP::PMemDataBegin", this);
    prepareTask(task, false);
    return task.runTask() == Task::TASK_RESULT_OK;
}

int TarnDevice::PMemDataNext(std::vector<std::uint8_t>& out) {
    Task::NSP::PMemDataNext task(this);
    prepareTask(task, false);
    if (task.runTask() != Task::TASK_RESULT_OK) return -1;
    if (out.size() < task.getTotal()) out.resize(task.getTotal(), 0);
    std::size_t copied = 0;
    for (const auto& chunk : task.getChunks()) {
        const std::size_t n = std::min(chunk.size(), out.size() - copied);
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                  out.begin() + static_cast<std::ptrdiff_t>(copied));
        copied += n;
    }
    return static_cast<int>(copied);
}

// Raw log memory.

void TarnDevice::prepareMemoryTask(Task::DeviceTask& task) {
    prepareTask(task, true);
    if (mProgressCB) task.setProgressCB(mProgressCB, mpProgressUser);
}

DeviceResult TarnDevice::readRawMemory(std::uint32_t address, std::uint8_t* buffer,
                                       std::uint32_t length, std::uint32_t& count) {
    Task::NSP::ReadPmemRaw task(address, length, this);
    prepareMemoryTask(task);
    const int result = task.runTask();
    count = buffer ? task.getData(buffer, length) : 0;
    return taskResultToDeviceResult(result);
}

DeviceResult TarnDevice::writeRawMemory(std::uint32_t address, const std::uint8_t* data,
                                        std::uint32_t length) {
    Task::NSP::WritePmemRaw task(address, data, length, this);
    prepareMemoryTask(task);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TarnDevice::writeRawMemory: failed to write to memory at %d: %d",
                     static_cast<int>(address), result);
    return taskResultToDeviceResult(result);
}

// Ephemeris ages, sync flags and application status.

DeviceResult TarnDevice::ephemerisAge(std::uint8_t subId, const char* name, sirfSgeeAge& age) {
    Task::NSP::EphemerisAge task(subId, name, this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    std::memcpy(&age, task.getAge().data(), sizeof age);
    return DEVICE_RESULT_OK;
}

DeviceResult TarnDevice::getSgeeAge(sirfSgeeAge& age) {
    return ephemerisAge(21, "NspTaskAppGetSgeeAge", age);
}

DeviceResult TarnDevice::getGlonassAge(sirfSgeeAge& age) {
    if (!hasOption("glonass.download")) return DEVICE_RESULT_NOT_IMPLEMENTED;
    return ephemerisAge(41, "NspTaskAppGetGlonassAge", age);
}

DeviceResult TarnDevice::markLogsSynced() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Marking device logs synced..");
    Task::NSP::WatchCommand task(27, "NspTaskMarkLogsSynced", this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "TarnDevice::markLogsSynced %s",
                 Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
    // Older watches lack the command: there is nothing to mark. Any other failure means the
    // logs are not marked, and the caller must hear it.
    if (result == Task::TASK_RESULT_NOT_SUPPORTED) return DEVICE_RESULT_OK;
    return taskResultToDeviceResult(result);
}

DeviceResult TarnDevice::setMSyncFlag(bool set) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s M sync runtime flag",
                 set ? "Setting" : "Clearing");
    Task::NSP::ReadRunTimeFlag read(this);
    prepareTask(read, false);
    int result = read.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Reading runtime flag failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    const std::uint32_t flags = set ? (read.getFlags() | 1u) : (read.getFlags() & ~1u);
    std::vector<std::uint8_t> payload(4);
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(flags >> (8 * i));
    Task::NSP::WatchCommand write(26, "NspTaskWriteRunTimeFlag", this, 0, payload);
    prepareTask(write, false);
    result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Writing runtime flag failed: %s",
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult TarnDevice::appStatus(bool& flag, unsigned& value) {
    Task::NSP::AppStatus task(Parley::NSP_MSG_ID_APP_CUSTOM, 38, this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result == Task::TASK_RESULT_OK) {
        value = task.getValue();
        flag = task.getFlag();
    }
    return taskResultToDeviceResult(result);
}
