#include "resources/legacy/DiveLogs.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/kdx/ValidSerial.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/base/DeviceFileName.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <utility>

namespace KDX {
namespace {

Response ok() { return Response(OK, {}, {}, {}); }

// Logs the step's failure with the result's name and answers 500 with the step's text.
Response failedStep(const char* text, int result) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s: %s", text,
                 EndDevice::getResultStr(result).c_str());
    return Response::makeError(INTERNAL_SERVER_ERROR, text);
}

}  // namespace

const char* const DiveLogs::kName = "DiveLogs";
const char* const DiveLogs::kErrorFile = "0://ERROR.TXT";

DiveLogs::DiveLogs(
    const Server* server,
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service)
    : LegacySupport(kName, kName, server, {}, false), mDeviceService(std::move(service)) {}

DiveLogs::~DiveLogs() = default;

Response DiveLogs::get(const ltjson::Json& body) {
    const std::string serial = body["Serial"].string_value();
    const auto connected = mDeviceService ? mDeviceService->getConnectedDevice(serial) : nullptr;
    // A device still starting up has no driver yet: there is nothing to read logs from.
    const auto device = connected ? connected->getDevice() : nullptr;
    if (!device) return Response::makeError(NOT_FOUND, "Serial " + serial + " not found");
    Response refusal;
    const auto reservation =
        lockDevice(validSerial(serial.empty() ? device->getSerialNumber() : serial), refusal);
    if (!reservation && !refusal.empty()) return refusal;

    int result = device->loadDiveLogs();
    if (result != DEVICE_RESULT_OK) return failedStep("Error loading dive logs", result);
    const auto tamar = std::dynamic_pointer_cast<TamarDevice>(device);
    if (!tamar) return ok();
    result = tamar->loadEventLogs();
    if (result != DEVICE_RESULT_OK) return failedStep("Error loading event logs", result);
    return downloadErrorLog(*tamar);
}

Response DiveLogs::downloadErrorLog(TamarDevice& device) {
    // The serial is the device's own text: it must name one file inside the library folder.
    const boost::filesystem::path local =
        Vellum::LogLibrary::appInstance()->mPath /
        ("error-" + Vellum::fileNameFromDeviceText(device.getSerialNumber()) + ".log");
    bool exists = false;
    int result = device.fileExists(kErrorFile, exists);
    if (result != DEVICE_RESULT_OK) return failedStep("Error checking error.txt", result);
    if (!exists) return ok();
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint32_t size = 0;
    result = device.loadFile(kErrorFile, bytes, size);
    if (result != DEVICE_RESULT_OK) return failedStep("Error loading error.txt", result);
    // The logs are stored whatever becomes of the copy: the answer stays a success.
    if (!Util::writeFileFromBuffer(local, bytes.get(), size)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveLogs: cannot write %s",
                     local.string().c_str());
    }
    return ok();
}

}  // namespace KDX
