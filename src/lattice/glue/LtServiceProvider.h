#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/Json.h"
#include "lattice/client/ValueBase.h"
#include "lattice/glue/LtServiceUri.h"
#include "lattice/middleware/engine/ResourceProvider.h"

namespace ltclient {
class MetadataContainer;
}

namespace KDX {

class Server;

// The value produced for one middleware answer or notification.
struct ParamData {
    bool hasValue = false;
    std::unique_ptr<ltclient::ValueBase> value;
};

// Serves the resources of a client's service that run on one execution context: every
// middleware request on them becomes a blocking JSON request to the service URI, which the
// client that registered the service answers, and the answer goes back as a typed result.
// Everything but construction and destruction runs on the context's thread.
class LtServiceProvider : public lattice::ResourceProvider {
public:
    static constexpr std::uint64_t kRequestTimeoutMs = 5000;

    LtServiceProvider(const Server* server, const std::string& uri,
                      std::vector<std::uint16_t> resourceIds, std::uint8_t executionContextId,
                      std::shared_ptr<ltclient::MetadataContainer> container);
    ~LtServiceProvider() override;

    // The first served template that accepts the concrete path.
    bool providesUri(const LtServiceUri& uri, std::uint16_t& resourceId) const;
    // On the provider's context: the client's notification as a resource update.
    void sendNotification(const LtServiceUri& uri, std::uint16_t resourceId,
                          const ltjson::Json& content);

    void onGetRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onPutRequest(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onPutStream(lattice::Request& request, const lattice::Value& value) override;
    void onPostRequest(lattice::Request& request,
                       const lattice::ParameterList& parameters) override;
    void onDeleteRequest(lattice::Request& request,
                         const lattice::ParameterList& parameters) override;
    void onSubscribe(lattice::Request& request, const lattice::ParameterList& parameters) override;
    void onUnsubscribe(lattice::Request& request,
                       const lattice::ParameterList& parameters) override;
    void onRemoteLatticeDisconnected(std::uint8_t latticeId) override;

    // Conversions, public for their tests.
    bool paramsToJsonMap(std::uint16_t resourceId, std::uint8_t requestType,
                         const lattice::ParameterList& parameters, LtServiceUri& uri,
                         std::unordered_map<std::string, ltjson::Json>& out) const;
    bool createResponse(std::uint16_t resourceId, std::uint8_t requestType, std::uint64_t status,
                        const ltjson::Json& answer, ParamData& data) const;
    // Refuses a number outside the type's range rather than cutting it to the width.
    static bool setScalarValue(std::uint8_t scalarType, const ltjson::Json& json, ParamData& data);

private:
    void registerResources();
    void unregisterResources();
    void runOnContext(void (LtServiceProvider::*step)());
    void handleRequest(lattice::Request& request, const lattice::ParameterList& parameters);
    void updateResource(std::uint16_t resourceId, const ltjson::Json& content, ParamData& data,
                        const lattice::ParameterList& parameters);
    // Status and parsed body of a blocking request to the service URI.
    std::uint64_t send(std::uint8_t requestType, const ltjson::Json& body,
                       ltjson::Json& answer) const;
    const ltjson::Json* member(const ltjson::Json& body) const;

    const Server* mServer;
    std::vector<std::uint16_t> mResourceIds;
    std::shared_ptr<ltclient::MetadataContainer> mContainer;
    std::string mUri;
    std::unordered_map<std::uint16_t, LtServiceUri> mTemplates;
    std::uint32_t mStreamTransmitted = 0;
    std::unordered_map<std::uint8_t, std::vector<std::string>> mSubscriptions;
};

}  // namespace KDX
