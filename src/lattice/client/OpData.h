#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "lattice/client/JsonToLtValues.h"
#include "lattice/client/StreamCallback.h"
#include "lattice/middleware/base/ResourceId.h"

namespace ltclient {

class ResourceClient;

enum class Operation : std::uint32_t {
    GET = 1,
    PUT = 2,
    SUBSCRIBE = 3,
    UNSUBSCRIBE = 4,
    POST = 5,
    DELETE = 6,
};

// What the caller asked for.
struct BaseOpData {
    std::uint32_t callId = 0;
    Operation operation = Operation::GET;
    // Without its query.
    std::string path;
    ltjson::Json parameters;
    bool critical = false;
    std::string serial;
    // A stream request's choice of the next parameters; empty for every other request.
    StreamCallback::Function streamCallback;
    // A stream GET that fails hands the bytes received so far to the caller's buffer.
    bool keepPartial = false;

    // The device serial of a /net/<serial>/... path; fallback for any other path.
    static std::string serialFromPath(const std::string& path, const std::string& fallback);
};

// One operation in progress: the caller's request and the state of the steps that serve it.
struct OpData : BaseOpData {
    // The provider resources of a device's metadata that an item request asks (local ids of
    // the built-in metadata); 0 none chosen.
    enum MetadataItem : std::uint32_t {
        kNoItem = 0,
        kResourceItem = 3,
        kOperationItem = 4,
        kResponseItem = 5,
        kParameterItem = 7,
        kDataTypeItem = 11,
        kStringItem = 12,
        kStreamItem = 13,
    };

    struct MultiRequestData {
        std::uint8_t count = 0;
        std::uint8_t index = 0;
    };

    // Which metadata records of the device are still asked for, one request at a time.
    struct MetadataRequestData {
        lattice::ResourceId targetResourceId = lattice::ID_INVALID_RESOURCE;
        // The request id of the stream's first chunk, which names the stream in the next ones.
        std::uint16_t streamRequestId = 0;
        std::uint32_t nextRequest = kNoItem;
        std::vector<std::uint8_t> typesToFetch;
        std::vector<std::uint8_t> typesAsked;
        std::uint16_t paramOperationId = 0;
        std::uint8_t paramCount = 0;
        std::int8_t paramIndex = -1;
        std::map<std::uint8_t, MultiRequestData> responsesToFetch;
        std::vector<std::uint16_t> stringsToFetch;
        std::vector<std::uint16_t> dataTypesToFetch;
        std::vector<std::uint16_t> dataTypesFetched;
        // Every data type queued during this fetch: a type that refers back to itself or
        // to another queued type is not queued again, so cyclic metadata ends.
        std::vector<std::uint16_t> dataTypesQueued;

        void reset() { *this = MetadataRequestData(); }
    };

    OpData(ResourceClient* client, std::uint32_t callId, Operation operation, std::string path,
           ltjson::Json parameters, const std::string& localSerial, std::uint64_t timeout,
           std::uint64_t defaultTimeout, bool critical);

    // The device's metadata hash resource.
    std::string hashPath() const;

    ResourceClient* client;
    std::uint64_t timeout;
    std::uint32_t phase = 0;
    lattice::ResourceId resourceId = lattice::ID_INVALID_RESOURCE;
    lattice::ResourceId hashResourceId = lattice::ID_INVALID_RESOURCE;
    bool metadataPending = false;
    // The device's whole metadata is streamed before the check (from its record).
    bool metadataStreaming = false;
    MetadataRequestData metadataRequest;
    ParamEntries parameterData;
    KDX::Response response{static_cast<KDX::Status>(-1), {}, {}, {}};
    // Bytes a stream GET has received so far.
    std::vector<std::uint8_t> streamBuffer;
    // The caller's buffer of a stream request (not owned); null for every other request.
    std::vector<std::uint8_t>* streamTarget = nullptr;
    bool hashRequest = false;
    bool done = false;
    std::mutex mutex;
    std::condition_variable condition;
};

}  // namespace ltclient
