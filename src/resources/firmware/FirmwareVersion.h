#pragma once

#include "core/kdx/ServerNode.h"

#include <memory>
#include <string>

namespace KDX {

class Device;
class FirmwareChecker;

// The node "Version" below the firmware node: GET {"Serial", "AppKey", "ServerType" or
// "ServerUri", "MaxFirmwareVersion", "Forced"} tells whether the web service offers a newer
// firmware for a known device, and stores it locally when it does.
class FirmwareVersion : public ServerNode<JsonBody> {
public:
    FirmwareVersion(const Server* server, std::shared_ptr<FirmwareChecker> checker);

    Response getVersion(const std::shared_ptr<Device>& device, const std::string& appKey,
                        const std::string& url, const std::string& maxFirmwareVersion,
                        bool forced);

protected:
    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;

private:
    std::shared_ptr<FirmwareChecker> mChecker;
};

}  // namespace KDX
