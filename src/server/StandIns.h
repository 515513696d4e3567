#pragma once

// TEMPORARY STAND-INS, to be replaced when the legacy device service and the web-service
// client are built. They hold only what the server assembly and the resource server core ask
// of those parts: the names, the constructors and the few calls the core makes. Nothing else
// may grow to depend on them.

#include "core/kdx/FirmwareListener.h"
#include "core/kdx/FirmwareListenerRegistry.h"
#include "core/kdx/FirmwareUpdateReport.h"
#include "resources/firmware/FirmwareChecker.h"
#include "resources/firmware/LegacyFirmwareService.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KDX {
class DeviceServiceClient;
}

namespace Vellum {
namespace MobileService {

// The legacy device service: made with the three directories; starts no device work. It owns
// the desktop-application client the update engines report to; no legacy device is ever
// connected, so a legacy firmware update answers 404.
class KelvorDeviceServiceImplementation : public KDX::LegacyFirmwareService {
public:
    KelvorDeviceServiceImplementation(std::string dataDirectory, std::string configDirectory,
                                      std::string tmpDirectory);

    const std::string& getDataDirectory() const { return mDataDirectory; }
    const std::string& getConfigDirectory() const { return mConfigDirectory; }
    const std::string& getTmpDirectory() const { return mTmpDirectory; }

    int updateFirmware(const std::string& serial, const std::string& path,
                       bool backupRestore) override;
    std::weak_ptr<KDX::FirmwareUpdateReport> getClient() override;
    // Replaces the client the service made for itself.
    void setClient(std::shared_ptr<KDX::DeviceServiceClient> client);

private:
    std::string mDataDirectory;
    std::string mConfigDirectory;
    std::string mTmpDirectory;
    std::mutex mMutex;
    std::shared_ptr<KDX::DeviceServiceClient> mClient;
};

}  // namespace MobileService
}  // namespace Vellum

namespace Tether {

// The web-service client: made for an application key and a base URL; reaches nothing yet.
class WebService : public KDX::FirmwareChecker::WebService {
public:
    static std::unique_ptr<WebService> create(const std::string& appKey, const std::string& url);

private:
    WebService(std::string appKey, std::string url)
        : mAppKey(std::move(appKey)), mUrl(std::move(url)) {}

    std::string mAppKey;
    std::string mUrl;
};

}  // namespace Tether

namespace KDX {

// The web service's base URL from the request's AppKey, ServerType and ServerUri, and a
// response that is unset on success or says what is missing. No server type is known yet:
// only the server URI gives a URL.
std::pair<std::string, Response> resolveWebServiceUrl(const std::string& appKey,
                                                      const std::string& serverType,
                                                      const std::string& serverUri);

}  // namespace KDX

namespace Vellum {

// The legacy firmware checker: with no web service to ask, it never finds newer firmware.
class FirmwareUpdate : public KDX::FirmwareChecker {
public:
    KDX::Response resolveWebServiceUrl(const std::string& appKey, const std::string& serverType,
                                       const std::string& serverUri, std::string& url) override;
    std::shared_ptr<WebService> createWebService(const std::string& appKey,
                                                 const std::string& url) override;
    boost::optional<Found> isNewFirmwareAvailable(const std::shared_ptr<WebService>& webService,
                                                  const std::string& serial,
                                                  const std::string& variant,
                                                  const std::string& hardwareKey,
                                                  const std::string& softwareVersion,
                                                  const std::string& maxVersion, bool forced,
                                                  bool kof) override;
};

}  // namespace Vellum

namespace KDX {

// The desktop-application client the update engines report to. It passes every report on to
// its firmware listeners in the order they were appended, skipping those that are gone, and
// calls them without holding its lock: a listener may block for seconds.
class DeviceServiceClient : public FirmwareUpdateReport, public FirmwareListenerRegistry {
public:
    void firmwareUpdateProgress(int percent, const std::string& serial) override;
    void firmwareUpdateFinished(int result, const std::string& serial,
                                const std::string& details) override;
    void appendFirmwareListener(std::weak_ptr<FirmwareListener> listener) override;

private:
    std::vector<std::shared_ptr<FirmwareListener>> liveListeners();

    std::mutex mMutex;
    std::vector<std::weak_ptr<FirmwareListener>> mListeners;
};

}  // namespace KDX
