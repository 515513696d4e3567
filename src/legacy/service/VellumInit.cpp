/*
 * Runs the start-up steps of the legacy library in a fixed sequence, handing two singletons their
 * XML configuration as open streams. Each file is checked for presence before it is opened, so a
 * missing one is reported by name.
 */
#include "legacy/service/VellumInit.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/VellumException.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/base/DevicesFile.h"
#include "legacy/webservice/ServiceAdapterFactory.h"
#include "legacy/wren/WrenDevice.h"

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <string>

namespace Vellum {

namespace {

// Only whether the path names an entry of any kind; a file system that cannot tell counts as
// none.
void requireEntry(const std::string& path, const std::string& name) {
    boost::system::error_code error;
    // This overload of `exists` reports trouble through `error` instead of throwing, so a failure
    // to look leaves as the same VellumException as an absent file.
    if (!boost::filesystem::exists(path, error) || error)
        throw VellumException(name + " file is missing.", 0);
}

}  // namespace

void init() {
    checkPaths();
    LogLibrary::appInstance()->load(getDataDirectory());

    const std::string adapters = getConfigFile("ServiceAdapter.xml");
    requireEntry(adapters, "ServiceAdapter.xml");
    {
        std::ifstream stream(adapters);
        ServiceAdapterFactory::appInstance()->init(stream);
    }

    // The slot is filled before parleyInitialize() runs; keep that order. The lambda captures
    // nothing and creates a device only when called.
    parleySetDeviceClassSlot(
        "Wren", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
            return WrenDevice::create(host, cache);
        });
    parleyInitialize();

    const std::string devices = getDevicesFile();
    requireEntry(devices, "Devices.xml");
    {
        std::ifstream stream(devices);
        DeviceManager::appInstance()->init(stream);
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Using config file %s", devices.c_str());
}

}  // namespace Vellum
