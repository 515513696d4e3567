/*
 * Answers reads about one legacy device, named by its serial, by asking the shared device service
 * on each request; nothing is cached here. getPath matches the path exactly and hands it to one
 * getter, which returns a JSON body or an error response. getDeviceInfo and getInfo both go
 * through readDeviceInfo, while getSoftwareVersion takes its value directly from the same
 * information tree. Writes are refused for every path.
 */
#include "resources/legacy/LegacyDeviceResources.h"

#include "core/kdx/Exception.h"
#include "core/kdx/Message.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/devices/Device.h"

#include <boost/property_tree/ptree.hpp>

namespace Vellum {

namespace {

using KDX::Response;
using ltjson::Json;

Response answer(Json value) { return Response(KDX::OK, value.dump(), {}, {}); }

Response infoFailed() {
    return Response::makeError(KDX::INTERNAL_SERVER_ERROR,
                               "KelvorDeviceService::getConnectedDeviceInfo failed");
}

}  // namespace

// The base class is initialised before the members, so the weak pointer is made while service
// still holds its object; the move into mService comes after.
LegacyDeviceResources::LegacyDeviceResources(
    std::shared_ptr<MobileService::KelvorDeviceServiceImplementation> service,
    const KDX::Server* server)
    : LegacyDeviceAccess(server, std::weak_ptr<DeviceServiceBase>(service)),
      mService(std::move(service)) {}

LegacyDeviceResources::~LegacyDeviceResources() = default;

Response LegacyDeviceResources::getPath(const std::string& serial, const std::string& path,
                                        const Json&) {
    if (!mService)
        return Response::makeError(KDX::INTERNAL_SERVER_ERROR, "KelvorDeviceService not available");
    // The same level is answered under two keys: a level of 80 becomes {"Level":80} here and
    // {"Content":80} for the path below.
    if (path == "/Dev/Battery/Level") return getBatteryLevel(serial, "Level");
    if (path == "/Device/Power/BatteryLevel") return getBatteryLevel(serial, "Content");
    if (path == "/Dev/Info") return getDeviceInfo(serial);
    if (path == "/Info") return getInfo(serial);
    if (path == "/Dev/State") return getState(serial);
    if (path == "/Dev/System/LpAppVersion") return getSoftwareVersion(serial);
    return Response::makeError(KDX::NOT_FOUND, "Path not supported");
}

Response LegacyDeviceResources::putPath(const std::string&, const std::string&, const Json&) {
    return Response::makeError(KDX::NOT_FOUND, "Path not supported");
}

Response LegacyDeviceResources::getBatteryLevel(const std::string& serial, const char* key) {
    const unsigned level = mService->getBatteryLevel(serial);
    return answer(Json(Json::object{{key, Json(level)}}));
}

// Success is an OK response without a body, and info may be used only then, since a parse failure
// is noticed after info has been assigned. The tree is written as JSON text and parsed again, so
// that callers can index and dump it as Json.
Response LegacyDeviceResources::readDeviceInfo(const std::string& serial, Json& info) {
    const boost::property_tree::ptree tree = mService->getConnectedDeviceInfo(serial);
    if (tree.empty()) return infoFailed();
    std::string text;
    try {
        text = KDX::Message::toJsonString(tree);
    } catch (const KDX::Exception& e) {
        return Response::makeError(KDX::INTERNAL_SERVER_ERROR,
                                   std::string("Unexpected KFL parsing error: ") + e.what());
    }
    std::string error;
    info = Json::parse(text, error);
    if (!error.empty())
        return Response::makeError(KDX::INTERNAL_SERVER_ERROR,
                                   "Unexpected KFL parsing error: " + error);
    return Response(KDX::OK, {}, {}, {});
}

Response LegacyDeviceResources::getDeviceInfo(const std::string& serial) {
    Json info;
    Response read = readDeviceInfo(serial, info);
    if (read.status() != KDX::OK) return read;
    return answer(info);
}

Response LegacyDeviceResources::getInfo(const std::string& serial) {
    Json info;
    Response read = readDeviceInfo(serial, info);
    if (read.status() != KDX::OK) return read;
    // The nested information is flattened: deviceInfo.version.software becomes "sw". The serial is
    // the requested one.
    const Json& device = info["deviceInfo"];
    return answer(Json(Json::object{
        {"Content",
         Json(Json::object{{"serial", Json(serial)},
                           {"manufacturerName", Json("Kelvor")},
                           {"variant", Json(device["model"].string_value())},
                           {"productName", Json(device["name"].string_value())},
                           {"sw", Json(device["version"]["software"].string_value())},
                           {"hw", Json(device["version"]["hardware"].string_value())}})}}));
}

Response LegacyDeviceResources::getState(const std::string& serial) {
    // OFFLINE stands when no connected device is found, and is still answered with status OK.
    KDX::Device::State state = KDX::Device::OFFLINE;
    const auto connected = mService->getConnectedDevice(serial);
    if (const auto device = connected ? connected->getDevice() : nullptr) {
        bool flag = true;
        unsigned code = 0;
        // A device that cannot report its application status is judged by its options: BSL with
        // "firmware.upload", otherwise APP_OK. For the rest, only a successful call with a true
        // flag gives APP_OK; success with a false flag, or another error, gives APP_NOK.
        const DeviceResult result = device->appStatus(flag, code);
        if (result == DEVICE_RESULT_NOT_SUPPORTED || result == DEVICE_RESULT_NOT_IMPLEMENTED)
            state = device->hasOption("firmware.upload") ? KDX::Device::BSL : KDX::Device::APP_OK;
        else
            state = result == DEVICE_RESULT_OK && flag ? KDX::Device::APP_OK : KDX::Device::APP_NOK;
    }
    return answer(Json(Json::object{{"State", Json(KDX::toText(state))}}));
}

Response LegacyDeviceResources::getSoftwareVersion(const std::string& serial) {
    const boost::property_tree::ptree tree = mService->getConnectedDeviceInfo(serial);
    if (tree.empty()) return infoFailed();
    // A tree without a software version is answered with an empty "Content"; only an empty tree is
    // an error.
    return answer(Json(
        Json::object{{"Content", Json(tree.get<std::string>("deviceInfo.version.software", ""))}}));
}

}  // namespace Vellum
