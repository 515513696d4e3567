#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "lattice/client/ConnectionType.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "lattice/client/OpData.h"
#include "lattice/client/PathParameterResourceStorage.h"
#include "lattice/client/StreamCallback.h"
#include "lattice/middleware/engine/ResourceClient.h"

namespace lattice::LT_RES {
struct OperationMetadata;
struct ResourceMetadata;
}  // namespace lattice::LT_RES

namespace ltclient {

struct NotifyCBQueueTestAccess;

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

    // Receives every notification as {"Method":"PUT","Uri":...,"Body":...}.
    using NotifyCallback = std::function<void(std::uint32_t, const ltjson::Json&)>;
    // Receives routing-table changes: serial, lattice id, 0 new, 1 lost, 2 error.
    using RoutingCallback = std::function<void(const std::string&, std::uint8_t, std::uint8_t)>;

    // Hands notifications to the owner's callbacks, in order, on a thread of its own, so
    // that a slow callback never stalls the middleware. Started by the first delivery;
    // whatever is still queued when it is destroyed is dropped.
    class NotifyCBQueue {
    public:
        struct NotificationData {
            enum NotificationType : std::uint32_t { NONE = 0, NOTIFICATION = 1, ROUTING = 2 };
            NotificationData() = default;
            NotificationData(NotificationType kind, ltjson::Json value);
            NotificationData(NotificationType kind, const std::string& serial,
                             std::uint8_t latticeId, std::uint8_t notificationType);
            NotificationType type = NONE;
            ltjson::Json data;
        };

        NotifyCBQueue(NotifyCallback notifyCallback, RoutingCallback routingCallback);
        ~NotifyCBQueue();
        NotifyCBQueue(const NotifyCBQueue&) = delete;
        NotifyCBQueue& operator=(const NotifyCBQueue&) = delete;

        void push(ltjson::Json&& notification);
        void push(const std::string& serial, std::uint8_t latticeId, std::uint8_t notificationType);

    private:
        friend struct ltclient::NotifyCBQueueTestAccess;

        bool start();  // with mQueueMutex held
        NotificationData next();
        void sendNotification(NotificationData&& item);
        void run();

        NotifyCallback mNotifyCallback;
        RoutingCallback mRoutingCallback;
        std::thread mThread;
        bool mRunning = false;
        std::mutex mQueueMutex;
        std::condition_variable mWakeUp;
        std::deque<NotificationData> mQueue;
    };

    ResourceClient(const std::string& name, const std::string& cacheDirectory,
                   const std::string& version, const std::string& localSerial,
                   unsigned long defaultTimeoutMs, std::uint8_t executionContextId);
    ResourceClient(const std::string& name, const std::string& cacheDirectory,
                   const std::string& version, const std::string& localSerial,
                   unsigned long defaultTimeoutMs, std::uint8_t executionContextId,
                   NotifyCallback notifyCallback, RoutingCallback routingCallback,
                   const std::string& apiRoot, bool busyStateEnabled);
    ~ResourceClient() override;

    // Never on the client's own context: it would wait for steps only that thread runs.
    KDX::Response syncRequest(Operation op, const std::string& path, const std::string& body,
                              unsigned long timeoutMs, bool critical);
    KDX::Response execute(std::uint32_t callId, Operation op, const std::string& path,
                          const std::string& body, unsigned long timeoutMs, bool critical);
    KDX::Response execute(OpData* op);

    // The most bytes one stream GET gathers into a caller's data, those it held before
    // included: a device that never ends a stream would otherwise fill memory. Past it the GET
    // answers 413 and keeps none of its parts. Device files and moves stay far below it.
    static constexpr std::size_t kMaxStreamTargetLength = 32 * 1024 * 1024;

    // A request whose byte stream is the caller's data. A GET gathers the parts of a stream
    // and appends them to data at the end (on failure too with keepPartial); between parts the
    // callback, when given, chooses the next request's parameters from the offset reached. A
    // PUT sends data for its byte-stream parameter given as "" and leaves data as it is.
    // Never on the client's own context.
    KDX::Status streamResourceRequest(Operation op, const std::string& path,
                                      const std::string& body, std::vector<std::uint8_t>& data,
                                      unsigned long timeoutMs, StreamCallback::Function callback,
                                      bool keepPartial);
    // One result of a stream GET, on the client's context: false when the next request of the
    // stream is to go out; true when the response is settled.
    bool handleGetStreamResult(OpData* op, lattice::Result result, const lattice::Value& value);

    static void splitPathAndQuery(const std::string& full, std::string& path, std::string& query);
    // The body object with the query's members it lacks; error holds the body's parse error.
    static ltjson::Json combineParameters(const std::string& query, const std::string& body,
                                          std::string& error);
    // Splits fullPath into path and query and combines the query with the body.
    static ltjson::Json requestParameters(const std::string& fullPath, const std::string& body,
                                          std::string& path, std::string& error);

    // Subscribes the local routing table, which reports devices coming and going; repeats a
    // failed attempt, does nothing once it succeeded.
    void subscribeRoutingTable();
    // Remembers how a device was found until its route is reported.
    void deviceDiscovered(const std::string& serial, KDX::LT::ConnectionType type);
    // False when the device has no record.
    bool updateConnectionType(const std::string& serial, KDX::LT::ConnectionType type);

    // Subscribes the device's busy state; 503 while busy-state handling is off.
    KDX::Response subscribeBusyState(const std::string& serial);
    bool isDeviceBusy(const std::string& serial);

    // Has the device's whole metadata streamed at once, rather than fetched record by record,
    // whenever no container of its hash is held; the record made for a device whose route
    // comes up again starts without.
    void setMetadataStreaming(const std::string& serial, bool streaming);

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
    void onNotify(lattice::ResourceId id, const lattice::Value& value,
                  const lattice::ParameterList& parameters) override;
    void onRemoteLatticeDisconnected(std::uint8_t latticeId) override;

private:
    friend class OpStarter;

    // The phase machine.
    void nextPhase(OpData* op);
    bool getResourceId(OpData* op);
    // Whether the service's own middleware still has the path under the learnt id.
    bool stillMounted(lattice::ResourceId id, const std::string& path);
    bool getMetadataHashResourceId(OpData* op);
    bool fetchMetadataHash(OpData* op);
    void useMetadataContainer(OpData* op);
    bool doAsyncOperation(OpData* op);
    void finalize(OpData* op);
    void finalPhase(OpData* op);
    void handleResult(std::uint16_t requestId, lattice::Result result, const lattice::Value& value);
    std::string getResourcePath(lattice::ResourceId id);
    void handleRoutingTableChange(const lattice::Value& value,
                                  const lattice::ParameterList& parameters);
    void deviceConnected(const std::string& serial);
    void deviceDisconnected(const std::string& serial);
    // True when the notification is the busy state of the client's own, only subscription.
    bool takeBusyStateNotification(lattice::ResourceId id, const std::string& path,
                                   const std::string& serial, const lattice::Value& value);
    // A failed stream GET with keepPartial hands the bytes received so far to the caller.
    static void handlePartialStreamResult(OpData* op);
    static void swapOrCopyStreamResult(OpData* op);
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
    bool handleMetadataResult(OpData* op, std::uint16_t requestId, lattice::Result result,
                              const lattice::Value& value);
    // Whole-metadata streaming: started once per lattice at a time.
    bool streamMetadata(OpData* op, bool& done);
    bool handleMetadataStreamResult(OpData* op, std::uint16_t requestId, lattice::Result result,
                                    const lattice::Value& value);
    void metadataStreamingCompleted(std::uint8_t latticeId);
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
    std::map<std::string, KDX::LT::ConnectionType> mDiscoveredDevices;
    std::atomic<bool> mRoutingTableSubscribed{false};
    std::string mApiRoot;
    bool mBusyStateEnabled = false;
    // Lattice id -> call id of the operation streaming that lattice's metadata.
    std::map<std::uint8_t, std::uint32_t> mMetadataStreams;
    std::mutex mStreamingMutex;
    // Last, so that its thread stops before anything else goes.
    NotifyCBQueue mNotifyQueue;
};

}  // namespace ltclient
