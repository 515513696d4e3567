#pragma once

#include "core/kdx/ServerNode.h"

#include <memory>

namespace Vellum {
class SGEEUpdate;
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

// "Version" below the ephemeris node: GET {"Serial", "AppKey", "ServerType" or "ServerUri",
// "Forced"} fetches the ephemeris files and tells whether the watch should get them:
// {"Serial", "Available"} with the "file://" URIs of the files kept.
class SGEEVersion : public ServerNode<JsonBody> {
public:
    SGEEVersion(const Server* server,
                std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service,
                std::shared_ptr<Vellum::SGEEUpdate> updater);

protected:
    using ServerNode<JsonBody>::get;
    Response get(const ltjson::Json& body) override;

private:
    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> mService;
    std::shared_ptr<Vellum::SGEEUpdate> mUpdater;
};

}  // namespace KDX
