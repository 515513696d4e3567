#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"
#include "resources/devices/DeviceWorker.h"

#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class ConnectedDevices;
class Device;

// The base of the device data resources. A request for a connected legacy device is handed
// over unchanged to the node LegacyDevice/<legacy name>, whose answer is passed on; the
// legacy nodes derive from this class too and reserve their device with lockDevice.
class LegacySupport : public ServerNode<JsonBody> {
public:
    // The forwarded operations (not the values of CallType).
    enum Operation { GET = 1, PUT = 2, POST = 3, DEL = 4 };

    // A legacy device reserved for one request. Destroying it gives the device back in the
    // state it had; it holds the device so that the worker outlives it.
    class DeviceLock {
    public:
        DeviceLock(std::shared_ptr<Device> device, DeviceWorker::State saved);
        ~DeviceLock();
        DeviceLock(const DeviceLock&) = delete;
        DeviceLock& operator=(const DeviceLock&) = delete;

    private:
        std::shared_ptr<Device> mDevice;
        DeviceWorker::State mSaved;
    };

    static const char* const kLegacyRoot;  // "LegacyDevice"

    // Without handleSubtree the node answers only its own path (see ServerNode).
    LegacySupport(std::string nodeName, std::string legacyName, const Server* server,
                  std::weak_ptr<ConnectedDevices> connectedDevices, bool handleSubtree = true);
    LegacySupport(std::string nodeName, const Server* server,
                  std::weak_ptr<ConnectedDevices> connectedDevices);
    ~LegacySupport() override;

    // True when the serial belongs to a connected device of the legacy connection type.
    bool isLegacy(const std::string& serial) const;
    // A copy of the header whose Uri names the same sub-path below the legacy node.
    Header convertToLegacyHeader(const Header& header) const;

    Response getLegacy(const Header& header, const ltjson::Json& body);
    Response putLegacy(const Header& header, const ltjson::Json& body);
    Response postLegacy(const Header& header, const ltjson::Json& body);
    Response delLegacy(const Header& header, const ltjson::Json& body);
    // Calls the legacy node's handler for the operation with the header as given.
    Response doOp(int operation, const Header& header, const ltjson::Json& body);

    // The legacy node, looked up again whenever the one found last has gone.
    std::weak_ptr<LegacySupport> getLegacyResource();

    // Reserves a connected, idle legacy device. On failure the response carries the error and
    // no lock is given; with no device registry in the tree, neither lock nor error.
    std::unique_ptr<DeviceLock> lockDevice(const std::string& serial, Response& response);

    const std::string& getLegacyPath() const { return mLegacyPath; }

protected:
    std::weak_ptr<ConnectedDevices> mConnectedDevices;

private:
    std::string mLegacyPath;
    std::mutex mLegacyLock;
    std::weak_ptr<LegacySupport> mLegacyNode;
};

}  // namespace KDX
