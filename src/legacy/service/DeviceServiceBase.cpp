/*
 * Carries requests for a device, named by its serial, to the driver that can answer them. A call
 * looks the driver up through the virtual getDevice, casts it to the class that has the wanted
 * operation, runs the operation and logs a failure. The class keeps no state of its own, so each
 * call repeats the lookup, and the shared pointer it gets keeps the driver alive until the call
 * returns.
 */
#include "legacy/service/DeviceServiceBase.h"

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/moa/MoaDevice.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vellum {

namespace {

// Narrows a looked-up driver to the wanted class. An absent device and one of another class both
// give an empty pointer, so callers need a single check; only the second case is logged here, with
// the device's actual class.
template <class Wanted>
std::shared_ptr<Wanted> typedDevice(const std::shared_ptr<EndDevice>& device,
                                    const std::string& serial, const char* family) {
    if (!device) return {};
    if (auto typed = std::dynamic_pointer_cast<Wanted>(device)) return typed;
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Device %s (%s) is not %s device",
                 device->getClassName().c_str(), serial.c_str(), family);
    return {};
}

// Shared exit for a failed lookup or cast: it logs the operation with the serial and gives the
// result to return, so a caller can leave in one statement.
int notFound(const char* operation, const std::string& serial) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "DeviceServiceBase::%s: Device (%s) not supported or not connected", operation,
                 serial.c_str());
    return DEVICE_RESULT_NOT_FOUND;
}

// Passes the driver's result through unchanged and logs only when it is not OK. The failure text
// is appended to "DeviceServiceBase::", so it has to start with the method's name.
int logged(int result, const char* failure) {
    if (result != DEVICE_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DeviceServiceBase::%s", failure);
    return result;
}

}  // namespace

// Being virtual, this is the one place to override in order to change the driver behind the route,
// POI, custom-mode and capability calls below.
std::shared_ptr<TarnDevice> DeviceServiceBase::getTarnDevice(const std::string& serial) const {
    return typedDevice<TarnDevice>(getDevice(serial), serial, "Tarn");
}

// Not virtual, but it still follows an overridden getDevice.
std::shared_ptr<MoaDevice> DeviceServiceBase::getMoaDevice(const std::string& serial) const {
    return typedDevice<MoaDevice>(getDevice(serial), serial, "Moa");
}

std::shared_ptr<TamarDevice> DeviceServiceBase::getTamarDevice(const std::string& serial) const {
    return typedDevice<TamarDevice>(getDevice(serial), serial, "Tamar");
}

int DeviceServiceBase::getRoutes(const std::string& serial, ltjson::Json& routes) const {
    auto device = getTarnDevice(serial);
    // The check must come before the driver call, since an empty pointer stands for both a missing
    // device and one of the wrong class.
    if (!device) return notFound("getRoutes", serial);
    return logged(device->loadRoutes(routes), "getRoutes: Failed to get routes from device");
}

// The checksum is filled by the driver while it saves, so it has meaning only when the result is
// OK.
int DeviceServiceBase::putRoutes(const std::string& serial, const ltjson::Json& routes,
                                 std::string& checksum) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("putRoutes", serial);
    return logged(device->saveRoutes(routes, checksum),
                  "putRoutes: Failed to put routes to device");
}

int DeviceServiceBase::getPOIs(const std::string& serial, ltjson::Json& points) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("getPOIs", serial);
    return logged(device->loadPOIs(points), "getPOIs: Failed to get POIs from device");
}

int DeviceServiceBase::putPOIs(const std::string& serial, const ltjson::Json& points) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("putPOIs", serial);
    return logged(device->savePOIs(points), "putPOIs: Failed to put POIs to device");
}

int DeviceServiceBase::getCustomModes(const std::string& serial, ltjson::Json& document) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("getCustomModes", serial);
    return logged(device->loadCustomModes(document),
                  "getCustomModes: Failed to get sport modes from device");
}

// One save yields two checksums, one for the modes and one for the apps. Both are strings passed
// by reference, so swapping them at a call site would still compile.
int DeviceServiceBase::putCustomModes(const std::string& serial, const ltjson::Json& document,
                                      std::string& customModesChecksum,
                                      std::string& appsChecksum) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("putCustomModesBase", serial);
    return logged(device->saveCustomModes(document, customModesChecksum, appsChecksum),
                  "putCustomModes: Failed to put sport modes to device");
}

// Needs a Moa driver, unlike the Tarn calls around it.
int DeviceServiceBase::getBinAreaChecksum(const std::string& serial, const std::string& area,
                                          bool refresh, std::string& checksum) const {
    auto device = getMoaDevice(serial);
    if (!device) return notFound("getBinAreaChecksum", serial);
    const DeviceResult result = device->getBinAreaChecksum(area, refresh, checksum);
    // Logged here and not through logged(), whose fixed text has no room for the area's name.
    if (result != DEVICE_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DeviceServiceBase::getChecksum: Failed to get %s checksum from device",
                     area.c_str());
    return result;
}

// The result tells whether the question could be asked and the out-argument holds the answer: a
// device without the feature gives OK with false.
int DeviceServiceBase::supportsBinaryArea(const std::string& serial, bool& supported) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("supportsBinaryArea", serial);
    supported = device->supportsBinaryArea();
    return DEVICE_RESULT_OK;
}

int DeviceServiceBase::getMaxPoiCount(const std::string& serial, int& maximum) const {
    auto device = getTarnDevice(serial);
    if (!device) return notFound("getMaxPoiCount", serial);
    maximum = device->getMaxPoiCount();
    return DEVICE_RESULT_OK;
}

int DeviceServiceBase::setDateAndTime(const std::string& serial, unsigned int utcSeconds,
                                      short offsetMinutes) const {
    // Casts directly to the wider NspEndDevice and skips typedDevice, so a device of another class
    // leaves only the notFound message in the log.
    auto device = std::dynamic_pointer_cast<NspEndDevice>(getDevice(serial));
    if (!device) return notFound("setDateAndTime", serial);
    // Both times are built from the same instant. For example, 86400 seconds with an offset of -90
    // minutes gives 1970-01-02 00:00 as UTC and 1970-01-01 22:30 as local time.
    const boost::posix_time::ptime utc = Util::epoch + boost::posix_time::seconds(utcSeconds);
    const boost::posix_time::ptime local = utc + boost::posix_time::minutes(offsetMinutes);
    // Local time goes first and UTC second; both have the same type, so the compiler would not
    // notice a swap.
    return logged(device->setDateAndTime(local, utc),
                  "setDateAndTime: Failed to set date and time to device");
}

}  // namespace Vellum
