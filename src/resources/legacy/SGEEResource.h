#pragma once

#include "core/kdx/ServerNode.h"

#include <functional>
#include <memory>
#include <string>

namespace Vellum {
class SGEEUpdate;
namespace MobileService {
class KelvorDeviceServiceImplementation;
struct SyncResult;
}  // namespace MobileService
}  // namespace Vellum

namespace KDX {

class Device;

// "SGEE": a POST {"Serial", "GPSSGEEFileURI", "GlonassSGEEFileURI"} writes the ephemeris files
// to a connected legacy watch on a thread of the device, answering 202 at once; the outcome
// comes as an event of the child "Status". The child "Version" tells whether the watch needs
// fresh ephemeris.
class SGEEResource : public ServerNode<JsonBody> {
public:
    using Service = Vellum::MobileService::KelvorDeviceServiceImplementation;
    using Completion =
        std::function<void(const std::string& serial, const Vellum::MobileService::SyncResult&)>;

    SGEEResource(const Server* server, std::shared_ptr<Service> service,
                 std::shared_ptr<Vellum::SGEEUpdate> updater);

    // Steps shared by the update and the check: the connected device of the body's "Serial",
    // idle at the moment. An empty answer means `device` is set.
    static Response findIdleDevice(Node& from, const ltjson::Json& body,
                                   std::shared_ptr<Device>& device);

    // The update on a thread of the device, which it owns meanwhile; `done` gets the outcome
    // once the device is given back.
    Response startSGEEUpdate(const std::shared_ptr<Device>& device, const std::string& gpsFile,
                             const std::string& glonassFile, Completion done);

protected:
    using ServerNode<JsonBody>::post;
    Response post(const ltjson::Json& body) override;
    void registerFinished() override;

private:
    std::shared_ptr<Service> mService;
    std::shared_ptr<Vellum::SGEEUpdate> mUpdater;
};

}  // namespace KDX
