#include "server/StandIns.h"

#include "core/common/DebugLog.h"
#include "core/kdx/TaskManager.h"
#include "platform/url/Url.h"

#include <algorithm>

namespace Vellum {
namespace MobileService {

KelvorDeviceServiceImplementation::KelvorDeviceServiceImplementation(std::string dataDirectory,
                                                                     std::string configDirectory,
                                                                     std::string tmpDirectory)
    : mDataDirectory(std::move(dataDirectory)),
      mConfigDirectory(std::move(configDirectory)),
      mTmpDirectory(std::move(tmpDirectory)),
      mClient(std::make_shared<KDX::DeviceServiceClient>()) {}

int KelvorDeviceServiceImplementation::updateFirmware(const std::string& serial, const std::string&,
                                                      bool) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "KelvorDeviceServiceImplementation::updateFirmware: Device (%s) not connected",
                 serial.c_str());
    return KDX::NOT_FOUND;
}

std::weak_ptr<KDX::FirmwareUpdateReport> KelvorDeviceServiceImplementation::getClient() {
    std::lock_guard<std::mutex> guard(mMutex);
    return mClient;
}

void KelvorDeviceServiceImplementation::setClient(
    std::shared_ptr<KDX::DeviceServiceClient> client) {
    std::lock_guard<std::mutex> guard(mMutex);
    mClient = std::move(client);
}

}  // namespace MobileService

KDX::Response FirmwareUpdate::resolveWebServiceUrl(const std::string& appKey,
                                                   const std::string& serverType,
                                                   const std::string& serverUri, std::string& url) {
    auto resolved = KDX::resolveWebServiceUrl(appKey, serverType, serverUri);
    url = std::move(resolved.first);
    return resolved.second;
}

std::shared_ptr<KDX::FirmwareChecker::WebService> FirmwareUpdate::createWebService(
    const std::string& appKey, const std::string& url) {
    return Tether::WebService::create(appKey, url);
}

boost::optional<KDX::FirmwareChecker::Found> FirmwareUpdate::isNewFirmwareAvailable(
    const std::shared_ptr<WebService>&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, bool, bool) {
    return boost::none;
}

}  // namespace Vellum

namespace Tether {

std::unique_ptr<WebService> WebService::create(const std::string& appKey, const std::string& url) {
    return std::unique_ptr<WebService>(new WebService(appKey, url));
}

}  // namespace Tether

namespace KDX {

std::pair<std::string, Response> resolveWebServiceUrl(const std::string& appKey, const std::string&,
                                                      const std::string& serverUri) {
    std::string url;
    if (!serverUri.empty() && platform::Url::parse(serverUri)) {
        url = serverUri;
        while (!url.empty() && url.back() == '/') url.pop_back();
    }
    Response response;
    if (!appKey.empty()) {
        if (url.empty()) response.error(BAD_REQUEST, "Missing or invalid server uri");
    } else {
        response.error(BAD_REQUEST,
                       url.empty() ? "Missing or invalid AppKey and server uri" : "Missing AppKey");
    }
    return {url, response};
}

void DeviceServiceClient::firmwareUpdateProgress(int percent, const std::string& serial) {
    for (const auto& listener : liveListeners()) listener->doUpdateProgress(percent, serial);
}

void DeviceServiceClient::firmwareUpdateFinished(int result, const std::string& serial,
                                                 const std::string& details) {
    for (const auto& listener : liveListeners()) {
        listener->doUpdateFinished(result, serial, details);
    }
}

void DeviceServiceClient::appendFirmwareListener(std::weak_ptr<FirmwareListener> listener) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Those gone leave the list, so that it does not grow with every firmware node made.
    mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(),
                                    [](const auto& held) { return held.expired(); }),
                     mListeners.end());
    mListeners.push_back(std::move(listener));
}

std::vector<std::shared_ptr<FirmwareListener>> DeviceServiceClient::liveListeners() {
    std::vector<std::shared_ptr<FirmwareListener>> live;
    std::lock_guard<std::mutex> guard(mMutex);
    for (const auto& held : mListeners) {
        if (auto listener = held.lock()) live.push_back(std::move(listener));
    }
    return live;
}

}  // namespace KDX
