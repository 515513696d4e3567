#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "lattice/glue/LtServiceUri.h"

namespace lattice {
class MetadataMap;
}
namespace ltclient {
class MetadataContainer;
}

namespace KDX {

class Server;
class LtServiceProvider;

namespace LT {
class LatticeBase;
}

// What a notification carries to the provider's execution context.
struct NotificationData {
    LtServiceProvider* provider = nullptr;
    LtServiceUri uri{"", false};
    std::uint16_t resourceId = 0;
    ltjson::Json content;
};

// A client's own middleware service: the resource tree of its compiled metadata blob mounted
// in the local middleware, with one provider per execution context that serves resources.
class LtService {
public:
    using ContextResources = std::unordered_map<std::uint8_t, std::vector<std::uint16_t>>;

    // Null when the middleware refuses the blob (which is then freed).
    static std::shared_ptr<LtService> create(const Server* server, const std::string& uri,
                                             std::shared_ptr<LT::LatticeBase> lattice,
                                             std::vector<std::uint32_t> blob);
    ~LtService();
    LtService(const LtService&) = delete;
    LtService& operator=(const LtService&) = delete;

    // Drops the providers and unmounts the tree; the middleware's result.
    std::int32_t shutdown();
    // Hands the notification to the first provider that serves the concrete path: 200, or 404.
    Response sendNotification(const std::string& uri, const ltjson::Json& content);
    static void notify(const std::shared_ptr<NotificationData>& data);

    // The blob's records as the client-side container; fills the contexts that get providers.
    // Without a server no resource is looked up, so none gets a provider.
    static std::shared_ptr<ltclient::MetadataContainer> metadataMapToContainer(
        const Server* server, const lattice::MetadataMap& map, ContextResources& contexts);

    std::size_t providerCount() const { return mProviders.size(); }

private:
    LtService(const Server* server, std::string uri, std::shared_ptr<LT::LatticeBase> lattice,
              std::vector<std::uint32_t> blob, std::unique_ptr<lattice::MetadataMap> metadata);
    void startProviders();
    void unmount();

    const Server* mServer;
    std::string mUri;
    // Held while providers are used or dropped: a notification never meets a provider that is
    // being unregistered.
    std::mutex mLock;
    std::shared_ptr<LT::LatticeBase> mLatticeNode;
    std::vector<std::shared_ptr<LtServiceProvider>> mProviders;
    std::vector<std::uint32_t> mBlob;
    std::unique_ptr<lattice::MetadataMap> mMetadata;
    bool mMounted = false;
};

}  // namespace KDX
