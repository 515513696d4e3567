#pragma once

#include "core/kdx/ServerImpl.h"
#include "resources/firmware/DeviceUpdater.h"

#include <memory>
#include <string>

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

class KelvorDeviceServiceClient;

namespace LT {
class FirmwareProvider;
}

// The server assembly: the resource server with the concrete nodes and providers of the
// higher layers. It makes the middleware node for the core of the tree and adds the device,
// connection and data resources when the core's init asks for them.
class ServerLoaded : public ServerImpl {
public:
    // The parts of the shipped program: the middleware time provider, the legacy device tree,
    // ephemeris, firmware, logs and the device library.
    static const int kFeatureMask = 0xDE;
    static const int kLegacyDeviceFeature = 0x02;
    static const int kEphemerisFeature = 0x04;
    static const int kFirmwareFeature = 0x08;
    static const int kTimeProviderFeature = 0x10;
    static const int kLogsFeature = 0x40;
    static const int kDevicesLibraryFeature = 0x80;

    // The server with the API root "KDX" over the three directories.
    ServerLoaded(const std::string& dataDirectory, const std::string& configDirectory,
                 const std::string& tmpDirectory);
    // The same under another API root.
    ServerLoaded(const std::string& dataDirectory, const std::string& configDirectory,
                 const std::string& tmpDirectory, const std::string& apiRoot);
    ~ServerLoaded() override;

    // Binds the legacy device service (may be null) to the server with the client (a new one
    // when null), assembles the tree by the feature mask and lets the service accept devices;
    // runs once. Of the parts the mask selects the time provider, the legacy device tree, the
    // device library, the logs and the firmware node are built so far; the dive logs and
    // settings nodes are always added.
    void init(
        const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service,
        int featureMask, const std::shared_ptr<KelvorDeviceServiceClient>& client);

    // The legacy side a package update pauses and cleans up through; handed to the updaters.
    const DeviceUpdater::Services& firmwareUpdateServices() const { return mFirmwareServices; }
    // The host resource from which package-based devices pull their images; made with the
    // firmware node when the middleware runs, else null.
    std::shared_ptr<LT::FirmwareProvider> getFirmwareProvider() const { return mFirmwareProvider; }

protected:
    void addResources(const std::shared_ptr<Node>& apiRoot) override;

private:
    void addFirmware(
        const std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation>& service);
    void makeFirmwareProvider();
    void addTimeProvider();

    bool mInitialised = false;
    std::weak_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> mLegacyService;
    DeviceUpdater::Services mFirmwareServices;
    std::shared_ptr<LT::FirmwareProvider> mFirmwareProvider;
    std::weak_ptr<Node> mFirmware;
};

}  // namespace KDX
