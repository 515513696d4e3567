#pragma once

#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"
#include "core/kdx/ServerNode.h"
#include "resources/data/DescriptorUtil.h"
#include "resources/data/SerialLocks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KDX {

class ConnectedDevices;
namespace LT {
class Filesystem;
class LatticeBase;
}  // namespace LT

// The node "Analytics" below the API root: GET <serial>/systemevents answers the system events
// a middleware watch recorded, decoded to JSON. The watch writes them into a file of its own
// file system, which is read, decoded with the watch's descriptors (kept in memory only) and
// deleted.
class Analytics : public ServerNode<JsonBody> {
public:
    enum AnalyticsResource { NONE = 0, SYSTEMEVENTS = 1 };

    static const char* const SYSTEMEVENTS_FILENAME;
    static const char* const SYSTEMEVENT_RESOURCE;

    Analytics(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
              std::weak_ptr<LT::LatticeBase> lattice, std::shared_ptr<LT::Filesystem> fileSystem);
    ~Analytics() override;

    using ServerNode<JsonBody>::get;
    Response get(const Header& header, const ltjson::Json& body) override;

    // The serial (empty when none) and the resource named below the node.
    static void parsePath(const Header& header, const std::string& nodeFullName,
                          std::string& serial, AnalyticsResource& resource);
    // The status reported outward: 404 and 503 kept, any other 500.
    static Status getExternalErrorMessage(Status status);

private:
    Response handleSystemeventGet(const std::string& serial);
    Response handleGeneratedSystemevents(const std::string& serial);
    Response handleSystemeventBinary(const std::string& serial,
                                     const std::vector<std::uint8_t>& events);

    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::unique_ptr<LT::Sync<JsonBody>> mDevice;
    std::shared_ptr<LT::Filesystem> mFileSystem;
    std::mutex mDescriptorMutex;
    DescriptorUtil::Cache mDescriptors;
    // The watch writes all events into the same file: one request per watch at a time, from
    // asking for them until the file is deleted.
    SerialLocks mFileLocks;
};

}  // namespace KDX
