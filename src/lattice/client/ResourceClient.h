#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "lattice/client/ConnectionType.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "lattice/client/OpData.h"
#include "lattice/client/PathParameterResourceStorage.h"
#include "lattice/middleware/engine/ResourceClient.h"

namespace lattice::LT_RES {
struct OperationMetadata;
struct ResourceMetadata;
}  // namespace lattice::LT_RES

namespace ltclient {

// Serves one blocking JSON request (operation, /net/<serial>/<path>?query, JSON body,
// time-out) as the chain of middleware requests it needs: the resource id, the device's
// metadata (by its hash, from memory, the cache file or the device item by item), the
// parameters converted by that metadata, the operation, and its result as JSON. Runs every
// step on its execution context; callers on any other thread block until the answer.
class ResourceClient : public lattice::ResourceClient {
public:
    struct ConnectedDeviceInfo {
        bool metadataStreaming = false;
        std::string metadataHash;
        KDX::LT::ConnectionType connectionType = KDX::LT::ConnectionType::Unknown;
        std::uint32_t busyState = 0;
    };

    ResourceClient(const std::string& name, const std::string& cacheDirectory,
                   const std::string& version, const std::string& localSerial,
                   unsigned long defaultTimeoutMs, std::uint8_t executionContextId);
    ~ResourceClient() override;

    // Never on the client's own context: it would wait for steps only that thread runs.
    KDX::Response syncRequest(Operation op, const std::string& path, const std::string& body,
                              unsigned long timeoutMs, bool critical);
    KDX::Response execute(std::uint32_t callId, Operation op, const std::string& path,
                          const std::string& body, unsigned long timeoutMs, bool critical);
    KDX::Response execute(OpData* op);

    static void splitPathAndQuery(const std::string& full, std::string& path, std::string& query);
    // The body object with the query's members it lacks; error holds the body's parse error.
    static ltjson::Json combineParameters(const std::string& query, const std::string& body,
                                          std::string& error);

    // The device's metadata container, null when none is held (shared with the caller).
    std::shared_ptr<MetadataContainer> getMetadataContainer(const std::string& serial);
    // Writes the device's container to its cache file.
    void saveMetadata(const std::string& serial);

protected:
    void onGetResourceResult(std::uint16_t requestId, lattice::ResourceId id,
                             lattice::Result result) override;
    void onGetResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                     const lattice::Value& value) override;
    void onPutResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                     const lattice::Value& value) override;
    void onPostResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                      const lattice::Value& value) override;
    void onDeleteResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                        const lattice::Value& value) override;
    void onSubscribeResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                           const lattice::Value& value) override;
    void onUnsubscribeResult(std::uint16_t requestId, lattice::ResourceId id,
                             lattice::Result result, const lattice::Value& value) override;

private:
    friend class OpStarter;

    // The phase machine.
    void nextPhase(OpData* op);
    bool getResourceId(OpData* op);
    bool getMetadataHashResourceId(OpData* op);
    bool fetchMetadataHash(OpData* op);
    void useMetadataContainer(OpData* op);
    bool doAsyncOperation(OpData* op);
    void finalize(OpData* op);
    void finalPhase(OpData* op);
    void handleResult(std::uint16_t requestId, lattice::Result result, const lattice::Value& value);
    KDX::Response formResponse(lattice::Result result, const std::string& serial,
                               const lattice::Value& value);
    lattice::Result asyncLTVarParamOp(OpData* op, std::uint16_t* requestId);

    // Request ids.
    std::uint16_t* allocateRequestId(std::uint32_t callId);
    void deallocateRequestId(std::uint32_t callId);
    std::uint32_t getIdForRequest(std::uint16_t requestId);
    OpData* getOpData(std::uint32_t callId);
    OpData* opForRequest(std::uint16_t requestId);
    void doReleaseRequests(const std::vector<lattice::ResourceId>& ids);

    // Metadata of the device.
    void handleMetadataHash(OpData* op, const lattice::Value& value);
    int checkMetadataInContainer(OpData* op);
    static bool getOperationMetadata(const MetadataContainer& container, Operation operation,
                                     const lattice::LT_RES::ResourceMetadata& resource,
                                     lattice::LT_RES::OperationMetadata& out);
    bool fillMetadataFromContainer(OpData* op);
    bool asyncMetadataOp(OpData* op);
    lattice::Result asyncLTGetMetaData(OpData* op, std::uint16_t* requestId);
    bool handleMetadataResult(OpData* op, lattice::Result result, const lattice::Value& value);
    bool nextMetadataOperation(OpData* op);
    bool needToFetch(OpData* op, std::uint16_t dataTypeId);
    bool needToFetchString(OpData* op, std::uint16_t stringId);
    // Both with mMetadataMutex held; the second makes the container when there is none.
    std::shared_ptr<MetadataContainer> containerFor(const std::string& serial);
    std::shared_ptr<MetadataContainer> containerForRecord(const std::string& serial);
    void queueDataType(OpData* op, std::uint16_t id);
    void queueString(OpData* op, std::uint16_t id);

    std::map<lattice::ResourceId, std::string> mResourcePaths;
    std::mutex mDeviceMutex;
    std::map<std::uint32_t, OpData*> mPendingOps;
    std::mutex mPendingOpsMutex;
    std::map<std::uint32_t, std::unique_ptr<std::uint16_t>> mRequestIds;
    std::mutex mRequestIdsMutex;
    std::map<std::string, ConnectedDeviceInfo> mKnownDevices;
    std::atomic<std::uint32_t> mLastCallId{0};
    std::mutex mMetadataMutex;
    MultiMetadataContainer<std::string> mMetadataContainers;
    std::string mSerial;
    std::uint64_t mDefaultTimeout;
    std::mutex mSubscriptionsMutex;
    std::map<lattice::ResourceId, std::int32_t> mSubscriptionCounts;
    PathParameterResourceStorage mPathParameterStorage{1};
};

}  // namespace ltclient
