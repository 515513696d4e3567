#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/kdx/ServerNode.h"
#include "core/kdx/ServiceManagerBase.h"

namespace KDX {

class TaskManager;
class LtService;

namespace LT {
class LatticeBase;
}

// The node "ServiceManager": a client registers a middleware service of its own from a
// compiled metadata file and becomes the owner of the service's URI; requests on the
// service's resources reach that owner, and deleting the URI shuts the service down.
class ServiceManager : public ServerNode<JsonBody>, public ServiceManagerBase {
public:
    // A metadata file larger than this is refused.
    static constexpr std::uintmax_t kMaxMetadataFileSize = 1024 * 1024;

    ServiceManager(const Server* server, std::weak_ptr<TaskManager> taskManager,
                   std::shared_ptr<LT::LatticeBase> lattice);
    ~ServiceManager() override;

    // The whole metadata file as words; false (with the reason logged) for a missing,
    // special, oversized or malformed file. A relative path that does not exist as given is
    // looked up in the data directory.
    static bool readBinaryFile(const std::string& path, std::vector<std::uint32_t>& blob);

    bool delService(const std::string& location, const std::string& body) override;
    Response sendNotification(const std::string& path, const ltjson::Json& content);

protected:
    using ServerNode<JsonBody>::del;
    using ServerNode<JsonBody>::post;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;
    void registerFinished() override;

private:
    // Host and decoded path of a claimed URI, as the owners are recorded.
    static std::string claimedLocation(const std::string& uri);
    // Whether a live connection other than the caller's already owns the location.
    bool isOwnedByLiveOwner(const std::string& location) const;
    // Whether a client may claim the location: below this node, in none of its children's
    // places, and no service id that is not given out yet. Under the service lock.
    bool isClaimable(const std::string& location) const;
    // Whether the location lies at or below a service of the table. Under the service lock.
    bool holdsService(const std::string& location) const;

    std::weak_ptr<TaskManager> mTaskManager;
    std::shared_ptr<LT::LatticeBase> mLattice;
    std::mutex mServiceLock;
    std::unordered_map<std::string, std::shared_ptr<LtService>> mServices;
    std::uint32_t mServiceId = 0;
};

// The child "Notification": a client's notification for one of its service resources.
class ServiceNotificationManager : public ServerNode<JsonBody> {
public:
    explicit ServiceNotificationManager(const Server* server);

protected:
    using ServerNode<JsonBody>::put;
    Response put(const Header& header, const ltjson::Json& body) override;
};

}  // namespace KDX
