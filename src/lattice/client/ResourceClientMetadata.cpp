// The device metadata an operation needs: the hash, the container of that hash, the check of
// what it lacks, the item-by-item fetch of the missing records, and the parameter entries.
#include <algorithm>
#include <memory>

#include "core/common/DebugLog.h"
#include "lattice/client/LtValueToJson.h"
#include "lattice/client/MetadataCompleteness.h"
#include "lattice/client/ResourceClient.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/protocol/Request.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace LT_RES = lattice::LT_RES;

namespace {

// In the search for a PUT's body type this value also means that no fitting response has been
// found yet.
constexpr std::uint16_t kNoType = 0xFFFF;
// These codes are compared with the type field of an operation record. DELETE and UNSUBSCRIBE use
// 3 and 5, written directly in operationTypeOf, so the codes run from 0 to 5, the range marked for
// a resource without operations.
constexpr std::uint8_t kGetType = 0;
constexpr std::uint8_t kPutType = 1;
constexpr std::uint8_t kPostType = 2;
constexpr std::uint8_t kSubscribeType = 4;

// The operation type of the metadata for an operation code.
std::uint8_t operationTypeOf(Operation operation) {
    switch (operation) {
        case Operation::PUT:
            return kPutType;
        case Operation::SUBSCRIBE:
            return kSubscribeType;
        case Operation::UNSUBSCRIBE:
            return 5;
        case Operation::POST:
            return kPostType;
        case Operation::DELETE:
            return 3;
        // An operation not named above is looked up as a GET.
        default:
            return kGetType;
    }
}

// An empty object counts as no parameters, just like null or another JSON kind. Checking and
// filling then skip the parameter metadata altogether.
bool hasMembers(const ltjson::Json& json) {
    return json.type() == ltjson::Json::OBJECT && !json.object_items().empty();
}

// Just the presence of the string matters here; the text that was read is thrown away.
bool hasText(const MetadataContainer& container, std::uint16_t id) {
    std::string text;
    return container.get(id, text);
}

// T is deduced from both arguments, so the list's element type and the value's type must match
// exactly. That is why a scalar type is wrapped in std::uint16_t before it is looked up.
template <typename T>
bool contains(const std::vector<T>& list, T value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The middleware result becomes the response status with its number unchanged: 404 gives status
// 404.
KDX::Response metadataError(lattice::Result result) {
    return KDX::Response::makeError(static_cast<KDX::Status>(result),
                                    "[lt] Failed to get metadata");
}

// A metadata record of the expected kind from a result value; texts point into fields.
template <typename Record>
bool readRecord(const lattice::Value& value, std::uint16_t type,
                lattice::services::RecordFields& fields, Record& record) {
    // The data pointer is read below as a structure of the value's own type, so a value of another
    // type or without data is refused before anything touches it.
    if (value.getType() != type || value.getData() == nullptr) {
        return false;
    }
    const lattice::UnknownStructure structure(value.getType(), value.getProtocolVersion(), false,
                                              false, value.getData());
    fields.clear();
    // A structure with more content than fields can hold is refused as a whole, so no half-read
    // record reaches the container.
    if (!structure.deserialize(false, lattice::LtMetadata, fields.visitor()) ||
        fields.overflowed()) {
        return false;
    }
    fields.rewind();
    return record.fromFields(fields);
}

}  // namespace

void ResourceClient::handleMetadataHash(OpData* op, const lattice::Value& value) {
    // Cleared before the value is looked at, so an answer that is not a string also ends the hash
    // request.
    op->hashRequest = false;
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    // try_emplace leaves an existing record as it is and creates one for an unknown serial, so the
    // hash has a place to go either way.
    ConnectedDeviceInfo& device = mKnownDevices.try_emplace(op->serial).first->second;
    if (value.getType() == lattice::STRING && value.getData() != nullptr) {
        // The text is copied into the device record. containerForRecord reads it from there when
        // it creates the container.
        device.metadataHash = static_cast<const char*>(value.getData());
    }
}

// Walks the resource's operation ids and skips those whose record is not in the container. False
// therefore means either not fetched yet or not offered; isOperationNotAvailable tells the two
// apart. After false, out may hold the record of another operation and must not be used.
bool ResourceClient::getOperationMetadata(const MetadataContainer& container, Operation operation,
                                          const LT_RES::ResourceMetadata& resource,
                                          LT_RES::OperationMetadata& out) {
    const std::uint8_t type = operationTypeOf(operation);
    for (std::uint8_t i = 0; i < resource.operationCount; ++i) {
        if (container.get(resource.operationIds[i], out) && out.type == type) {
            return true;
        }
    }
    return false;
}

namespace {

// The same search by type code instead of by the caller's operation. It lets a PUT look at the GET
// or SUBSCRIBE record of its resource, and out is again meaningful only after true.
bool operationOfType(const MetadataContainer& container, const LT_RES::ResourceMetadata& resource,
                     std::uint8_t type, LT_RES::OperationMetadata& out) {
    for (std::uint8_t i = 0; i < resource.operationCount; ++i) {
        if (container.get(resource.operationIds[i], out) && out.type == type) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Walks from the resource record to its operation, parameters, responses, strings and data types.
// Returns 0 when nothing is missing, 1 when nextRequest names the kind of record to fetch first,
// and 2 when the metadata cannot support the operation. It sends nothing itself. The metadata lock
// is held throughout, so the caller must not hold it.
int ResourceClient::checkMetadataInContainer(OpData* op) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
    LT_RES::ResourceMetadata resource;
    // The resource record comes first because the operation ids are in it; without it no other
    // lookup is possible.
    if (!container || !container->get(op->resourceId, resource)) {
        request.nextRequest = OpData::kResourceItem;
        return 1;
    }
    const std::uint16_t local = op->resourceId.getLocalResourceId();
    const std::uint8_t type = operationTypeOf(op->operation);
    const auto queueType = [&](std::uint16_t id) {
        // 0 and 0xFFFF stand for "no type" (a response without a value).
        if (id != 0 && id != kNoType && !contains(request.dataTypesQueued, id) &&
            !isDataTypeComplete(*container, id)) {
            // The id goes into two lists. dataTypesToFetch shrinks as requests are sent, while
            // dataTypesQueued keeps the id so that a second reference to the same type does not
            // ask for it again.
            request.dataTypesToFetch.push_back(id);
            request.dataTypesQueued.push_back(id);
        }
    };
    LT_RES::OperationMetadata operation;
    const bool haveOperation = getOperationMetadata(*container, op->operation, resource, operation);
    if (!haveOperation) {
        // No record and no "not available" mark means that the device has not been asked yet, so
        // this operation type is requested. With the mark set, asking again would bring nothing
        // new.
        if (!container->isOperationNotAvailable(local, type)) {
            request.typesToFetch.push_back(type);
            request.nextRequest = OpData::kOperationItem;
            return 1;
        }
        // A PUT may go on without its own operation record, because its body type can also be
        // taken from GET or SUBSCRIBE below.
        if (op->operation != Operation::PUT) {
            return 2;
        }
    }
    // Parameter metadata is looked at only when the caller passed parameters; the responses
    // further down are checked in both cases.
    if (hasMembers(op->parameters)) {
        if (haveOperation && operation.parameterCount > 0) {
            for (std::uint8_t i = 0; i < operation.parameterCount; ++i) {
                LT_RES::ParameterMetadata parameter;
                // The check stops at the first missing parameter and nextMetadataOperation counts
                // on from there. With four parameters and index 1 missing, 1 is requested now and
                // 2 and 3 follow. Names and types queued for earlier parameters stay in their
                // lists and are fetched later.
                if (!container->get(operation.parameterIds[i], parameter)) {
                    request.paramOperationId = operation.id;
                    request.paramIndex = static_cast<std::int8_t>(i);
                    request.paramCount = operation.parameterCount;
                    request.nextRequest = OpData::kParameterItem;
                    return 1;
                }
                if (!hasText(*container, parameter.nameId)) {
                    request.stringsToFetch.push_back(parameter.nameId);
                }
                queueType(parameter.dataTypeId);
            }
        } else if (op->operation == Operation::PUT) {
            // The body's type is that of the resource's value: its GET answer, or else what
            // its notifications carry.
            LT_RES::OperationMetadata source;
            // The value of a GET is described by the response with code 200, that of a
            // notification by the response with code 0. The wanted code therefore changes together
            // with the source operation.
            std::uint16_t wantedCode = 200;
            if (!operationOfType(*container, resource, kGetType, source)) {
                // GET has to be known as unavailable before SUBSCRIBE is considered. Otherwise the
                // choice of body type would depend on which records happen to be in the container.
                if (!container->isOperationNotAvailable(local, kGetType)) {
                    request.typesToFetch.push_back(kGetType);
                    request.nextRequest = OpData::kOperationItem;
                    return 1;
                }
                wantedCode = 0;
                if (!operationOfType(*container, resource, kSubscribeType, source)) {
                    if (!container->isOperationNotAvailable(local, kSubscribeType)) {
                        request.typesToFetch.push_back(kSubscribeType);
                        request.nextRequest = OpData::kOperationItem;
                        return 1;
                    }
                    // With neither a GET nor a SUBSCRIBE there is nothing to derive the body type
                    // from.
                    return 2;
                }
            }
            if (source.responseCount == 0) {
                return 2;
            }
            std::uint16_t bodyType = kNoType;
            bool missing = false;
            // The loop does not stop at a match, so the last response with the wanted code
            // decides. Missing records are just noted, since they do not matter once a fitting
            // type is found.
            for (std::uint8_t i = 0; i < source.responseCount; ++i) {
                LT_RES::ResponseMetadata response;
                if (!container->get(source.responseIds[i], response)) {
                    missing = true;
                } else if (response.code == wantedCode) {
                    bodyType = response.dataTypeId;
                }
            }
            if (bodyType == kNoType) {
                if (missing) {
                    // The index starts at 0, so the responses of the source operation are
                    // requested from the first one on, including those already in the container.
                    request.responsesToFetch[source.type] = {source.responseCount, 0};
                    request.nextRequest = OpData::kResponseItem;
                    return 1;
                }
                // All response records are present here, but none with the wanted code names a
                // type. The first response then stands in for it; fillMetadataFromContainer makes
                // the same choice.
                LT_RES::ResponseMetadata first;
                container->get(source.responseIds[0], first);
                bodyType = first.dataTypeId;
            }
            queueType(bodyType);
        }
    }
    if (haveOperation) {
        for (std::uint8_t i = 0; i < operation.responseCount; ++i) {
            LT_RES::ResponseMetadata response;
            if (!container->get(operation.responseIds[i], response)) {
                // Responses before i are already there, so the fetch starts at i. With three
                // responses and the second one missing, the entry is {3, 1}: index 1 is requested,
                // then index 2.
                request.responsesToFetch[operation.type] = {operation.responseCount, i};
                request.nextRequest = OpData::kResponseItem;
                return 1;
            }
            queueType(response.dataTypeId);
        }
    }
    // One request carries one kind of item, so strings go first. Types that were queued as well
    // stay in their list, and nextMetadataOperation reaches them once the strings are through.
    if (!request.stringsToFetch.empty()) {
        request.nextRequest = OpData::kStringItem;
        return 1;
    }
    if (!request.dataTypesToFetch.empty()) {
        request.nextRequest = OpData::kDataTypeItem;
        return 1;
    }
    return 0;
}

// Turns the stored records into parameterData, the name and type pairs of the operation. It
// follows the same path as checkMetadataInContainer but requests nothing: if a record it depends
// on is missing, it returns false. Run it once that check has returned 0.
bool ResourceClient::fillMetadataFromContainer(OpData* op) {
    if (!hasMembers(op->parameters)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
    LT_RES::ResourceMetadata resource;
    if (!container || !container->get(op->resourceId, resource)) {
        return false;
    }
    // Entries from an earlier call would otherwise stay in front of the new ones.
    op->parameterData.clear();
    LT_RES::OperationMetadata operation;
    const bool haveOperation = getOperationMetadata(*container, op->operation, resource, operation);
    // A PUT that declares no parameters falls through to the body type below. Other operations
    // without parameters end here with true and an empty list.
    if (haveOperation && (operation.parameterCount > 0 || op->operation != Operation::PUT)) {
        for (std::uint8_t i = 0; i < operation.parameterCount; ++i) {
            LT_RES::ParameterMetadata parameter;
            std::string name;
            ParamData data;
            // A parameter is entered only if its record, its name and its type are all found. One
            // that lacks a piece is left out and the result is still true.
            if (container->get(operation.parameterIds[i], parameter) &&
                container->get(parameter.nameId, name) &&
                container->get(parameter.dataTypeId, data.dataType)) {
                op->parameterData.emplace_back(name, std::move(data));
            }
        }
        return true;
    }
    // Only a PUT can be described without its own operation record.
    if (!haveOperation && op->operation != Operation::PUT) {
        return false;
    }
    LT_RES::OperationMetadata source;
    std::uint16_t wantedCode = 200;
    // GET with code 200 first, then SUBSCRIBE with code 0, as in the check. Both functions must
    // keep the same order, or the type that was fetched is not the one used here.
    if (!operationOfType(*container, resource, kGetType, source)) {
        wantedCode = 0;
        if (!operationOfType(*container, resource, kSubscribeType, source)) {
            return false;
        }
    }
    if (source.responseCount == 0) {
        return false;
    }
    std::uint16_t bodyType = kNoType;
    for (std::uint8_t i = 0; i < source.responseCount; ++i) {
        LT_RES::ResponseMetadata response;
        if (container->get(source.responseIds[i], response) && response.code == wantedCode) {
            bodyType = response.dataTypeId;
        }
    }
    // Without a type under the wanted code the first response decides, and here its record may be
    // missing.
    if (bodyType == kNoType) {
        LT_RES::ResponseMetadata first;
        if (!container->get(source.responseIds[0], first)) {
            return false;
        }
        bodyType = first.dataTypeId;
    }
    ParamData data;
    if (!container->get(bodyType, data.dataType)) {
        return false;
    }
    op->parameterData.emplace_back(KDX_FAKE_PARAMETER_NAME, std::move(data));
    return true;
}

// Sends the request that nextRequest describes. On failure op->response holds the error and the
// result is false; on true the answer arrives later through handleMetadataResult.
bool ResourceClient::asyncMetadataOp(OpData* op) {
    // Set before the request goes out. The handling of the answer clears the flag, and setting it
    // after the send could undo that.
    op->metadataPending = true;
    const lattice::Result result = asyncLTGetMetaData(op, allocateRequestId(op->callId));
    if (lattice::isSuccess(result)) {
        return true;
    }
    op->response = metadataError(result);
    // A stream that could not be requested has to give up its entry in mMetadataStreams, or
    // streamMetadata would go on answering 409 for this lattice id.
    if (op->metadataRequest.nextRequest == OpData::kStreamItem) {
        metadataStreamingCompleted(op->metadataRequest.targetResourceId.getLatticeId());
    }
    return false;
}

// Creates a record for an unknown serial, so the flag can be set before the device has been
// reported as connected. An existing record keeps its other fields.
void ResourceClient::setMetadataStreaming(const std::string& serial, bool streaming) {
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    auto it = mKnownDevices.find(serial);
    if (it == mKnownDevices.end()) {
        it = mKnownDevices.emplace(serial, ConnectedDeviceInfo{}).first;
        it->second.connectionType = static_cast<KDX::LT::ConnectionType>(0);
    }
    it->second.metadataStreaming = streaming;
}

// There are three outcomes. False means refused or not sent, with the reason in op->response. True
// with done set means that a container already exists and nothing was requested. True without done
// means that a stream has started and its chunks will follow.
bool ResourceClient::streamMetadata(OpData* op, bool& done) {
    done = false;
    const std::uint8_t latticeId = op->resourceId.getLatticeId();
    {
        // The streaming and metadata locks are taken one after the other here, not nested.
        // Elsewhere metadataStreamingCompleted takes the streaming lock while the metadata lock is
        // held, so nesting them the other way round could deadlock.
        std::lock_guard<std::mutex> lock(mStreamingMutex);
        if (mMetadataStreams.count(latticeId) != 0) {
            op->response = KDX::Response::makeError(static_cast<KDX::Status>(409),
                                                    "[lt] metadata streaming ongoing");
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMetadataMutex);
        if (mMetadataContainers.contains(op->serial)) {
            done = true;
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mStreamingMutex);
        // Registered before the request is sent, so the entry is in place when the first chunk
        // arrives. asyncMetadataOp removes it if the send fails.
        mMetadataStreams[latticeId] = op->callId;
    }
    // Clears what an earlier item-by-item fetch left behind. It has to come before the target and
    // the request kind are set, not after.
    op->metadataRequest.reset();
    op->metadataRequest.targetResourceId = op->resourceId;
    op->metadataRequest.nextRequest = OpData::kStreamItem;
    return asyncMetadataOp(op);
}

// Takes one chunk of a stream; handleMetadataResult calls it for results 100 and 200. With 100
// metadataPending stays set and the caller goes on asking; with 200 the stream is closed. It takes
// the metadata lock itself, so the caller must not hold it.
bool ResourceClient::handleMetadataStreamResult(OpData* op, std::uint16_t requestId,
                                                lattice::Result result,
                                                const lattice::Value& value) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    const std::uint8_t latticeId = request.targetResourceId.getLatticeId();
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    if (value.getType() != lattice::LIST_OF_BYTES) {
        op->response = KDX::Response::makeError(static_cast<KDX::Status>(result),
                                                "[lt] Failed to stream metadata");
        metadataStreamingCompleted(latticeId);
        op->metadataPending = false;
        return false;
    }
    // Creates the container if this is the first chunk, so that deserialize finds one under this
    // serial.
    const std::shared_ptr<MetadataContainer> container = containerForRecord(op->serial);
    mMetadataContainers.deserialize(op->serial, value);
    if (result == 100) {
        // The id of the first chunk is kept and those of later chunks are ignored. If the first
        // request had id 17, each further request of this stream carries 17 as its argument.
        if (request.streamRequestId == 0) {
            request.streamRequestId = requestId;
        }
        return true;
    }
    // The last chunk: the types arrived whole, their layouts are worked out once.
    container->doDataTypeCalculations();
    metadataStreamingCompleted(latticeId);
    op->metadataPending = false;
    return true;
}

// Frees the lattice id for another stream. Erasing an id that is not registered does nothing, so a
// repeated call does no harm. The caller must not hold the streaming lock, but may hold the
// metadata lock.
void ResourceClient::metadataStreamingCompleted(std::uint8_t latticeId) {
    ____debugOut(LOG_LEVEL_DEBUG, "ResourceClientMetadata", __LINE__, "%s %d",
                 "metadataStreamingCompleted", static_cast<int>(latticeId));
    std::lock_guard<std::mutex> lock(mStreamingMutex);
    mMetadataStreams.erase(latticeId);
}

// Sends one request for the kind in nextRequest and takes its item out of the matching list. If
// that list is empty or the index is out of range, it returns 400 and sends nothing.
lattice::Result ResourceClient::asyncLTGetMetaData(OpData* op, std::uint16_t* requestId) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    const lattice::ResourceId target = request.targetResourceId;
    const std::uint16_t local = target.getLocalResourceId();
    // The kind of item goes above bit 16, the lattice id into bits 8 to 15, and kNoInstance is
    // combined in below. For lattice 5 the middle part is 0x0500.
    const lattice::ResourceId provider((static_cast<std::uint32_t>(request.nextRequest) << 16) |
                                       (static_cast<std::uint32_t>(target.getLatticeId()) << 8) |
                                       lattice::ResourceId::kNoInstance);
    lattice::ResourceClient_AsyncRequestOptions options;
    options.mRequestId = requestId;
    options.mTimeoutMs = op->timeout;
    options.mFlags = lattice::ResourceClient_AsyncRequestOptions::kCriticalSubscription;
    // The service's own middleware answers for the subtree of the resource named last.
    const bool extra = op->serial == mSerial;
    // Used for items whose arguments do not name the resource: parameters, types, strings and the
    // stream. Resource, operation and response requests begin with the local id anyway and go out
    // directly.
    const auto send = [&](auto... args) {
        if (extra) {
            return asyncRequest(provider, lattice::REQUEST_GET, options, args..., local);
        }
        return asyncRequest(provider, lattice::REQUEST_GET, options, args...);
    };
    switch (request.nextRequest) {
        case OpData::kResourceItem:
            return asyncRequest(provider, lattice::REQUEST_GET, options, local);
        case OpData::kOperationItem: {
            if (request.typesToFetch.empty()) {
                return 400;
            }
            const std::uint8_t type = request.typesToFetch.front();
            request.typesToFetch.erase(request.typesToFetch.begin());
            // An answer of 404 does not say which type it refers to. handleMetadataResult takes it
            // from the end of this list.
            request.typesAsked.push_back(type);
            return asyncRequest(provider, lattice::REQUEST_GET, options, local, type);
        }
        case OpData::kResponseItem: {
            if (request.responsesToFetch.empty()) {
                return 400;
            }
            const auto entry = request.responsesToFetch.begin();
            // Type and index are copied first because the entry may be erased before the request
            // is sent.
            const std::uint8_t type = entry->first;
            const std::uint8_t index = entry->second.index;
            if (index >= entry->second.count) {
                return 400;
            }
            // With the last response requested the entry is finished, and nextMetadataOperation
            // moves on to another type or to the strings. With a count of 3 this happens at index
            // 2.
            if (index + 1 == entry->second.count) {
                request.responsesToFetch.erase(entry);
            }
            return asyncRequest(provider, lattice::REQUEST_GET, options, local, type, index);
        }
        case OpData::kParameterItem:
            // An index of -1 means that no parameter has been chosen yet; nextMetadataOperation
            // raises it to 0 first.
            if (request.paramIndex < 0 || request.paramIndex >= request.paramCount) {
                return 400;
            }
            return send(request.paramOperationId, static_cast<std::uint8_t>(request.paramIndex));
        case OpData::kDataTypeItem: {
            if (request.dataTypesToFetch.empty()) {
                return 400;
            }
            const std::uint16_t id = request.dataTypesToFetch.front();
            request.dataTypesToFetch.erase(request.dataTypesToFetch.begin());
            return send(id);
        }
        case OpData::kStringItem: {
            if (request.stringsToFetch.empty()) {
                return 400;
            }
            const std::uint16_t id = request.stringsToFetch.front();
            request.stringsToFetch.erase(request.stringsToFetch.begin());
            return send(id);
        }
        case OpData::kStreamItem:
            // 0 starts a stream; the first chunk's request id asks for the next chunk.
            return send(request.streamRequestId);
        default:
            return 400;
    }
}

// Returns the device's container and creates it on first use with the hash known at that moment; a
// hash stored later does not change it here. The caller holds the metadata lock and must not hold
// the device lock, which is taken inside. An unknown serial gets a device record through
// operator[].
std::shared_ptr<MetadataContainer> ResourceClient::containerForRecord(const std::string& serial) {
    if (!mMetadataContainers.contains(serial)) {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mMetadataContainers.add(serial, mKnownDevices[serial].metadataHash);
    }
    return mMetadataContainers.get(serial);
}

// Tells whether a type still has to be requested. Types already queued are refused, which also
// ends chains of types that refer to each other. For the service's own serial the container is not
// consulted, so a type may be fetched although it is stored.
bool ResourceClient::needToFetch(OpData* op, std::uint16_t dataTypeId) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    if (dataTypeId == 0 || dataTypeId == kNoType || contains(request.dataTypesQueued, dataTypeId)) {
        return false;
    }
    if (op->serial == mSerial) {
        return true;
    }
    const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
    return container && !isDataTypeComplete(*container, dataTypeId);
}

bool ResourceClient::needToFetchString(OpData* op, std::uint16_t stringId) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    // String id 0 is accepted only for the service's own serial. Looking at the waiting strings is
    // enough against duplicates, because a string that has arrived is found in the container.
    if ((stringId == 0 && op->serial != mSerial) || contains(request.stringsToFetch, stringId)) {
        return false;
    }
    const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
    return container && !hasText(*container, stringId);
}

void ResourceClient::queueDataType(OpData* op, std::uint16_t id) {
    if (needToFetch(op, id)) {
        op->metadataRequest.dataTypesToFetch.push_back(id);
        op->metadataRequest.dataTypesQueued.push_back(id);
    }
}

void ResourceClient::queueString(OpData* op, std::uint16_t id) {
    if (needToFetchString(op, id)) {
        op->metadataRequest.stringsToFetch.push_back(id);
    }
}

// Stores the record of one answer, queues the items it refers to and lets nextMetadataOperation
// choose the next request, which the caller has to send while metadataPending is set. False means
// that the fetch failed and op->response holds the error.
bool ResourceClient::handleMetadataResult(OpData* op, std::uint16_t requestId,
                                          lattice::Result result, const lattice::Value& value) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    // Stream results are handled before the metadata lock is taken, since
    // handleMetadataStreamResult takes it itself and a std::mutex cannot be locked twice by one
    // thread.
    if (request.nextRequest == OpData::kStreamItem) {
        if (result == 100 || result == 200) {
            return handleMetadataStreamResult(op, requestId, result, value);
        }
        op->response = metadataError(result);
        metadataStreamingCompleted(request.targetResourceId.getLatticeId());
        op->metadataPending = false;
        return false;
    }
    const std::uint16_t local = request.targetResourceId.getLocalResourceId();
    std::lock_guard<std::mutex> lock(mMetadataMutex);
    // A 404 for an operation is a usable answer: the device does not offer it. The mark keeps
    // checkMetadataInContainer from asking again.
    if (result == 404 && request.nextRequest == OpData::kOperationItem) {
        const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
        if (!request.typesAsked.empty() && container) {
            container->setOperationNotAvailable(local, request.typesAsked.back());
        }
        if (op->operation != Operation::PUT) {
            op->response = metadataError(404);
            return false;
        }
        // A PUT goes through its fallbacks in order: if PUT gets 404, GET is requested; if GET
        // gets 404, SUBSCRIBE. typesAsked ensures that each is tried once, after which the
        // remaining lists are worked off.
        if (!contains(request.typesAsked, kGetType)) {
            request.typesToFetch.push_back(kGetType);
        } else if (!contains(request.typesAsked, kSubscribeType)) {
            request.typesToFetch.push_back(kSubscribeType);
        }
        return nextMetadataOperation(op);
    }
    if (result != 100 && result != 200) {
        op->response = metadataError(result);
        return false;
    }
    // Declared outside the switch because the texts of a record point into it; it has to outlive
    // the record until the container has taken that over.
    auto fields = std::make_unique<lattice::services::RecordFields>();
    switch (request.nextRequest) {
        case OpData::kResourceItem: {
            LT_RES::ResourceMetadata record;
            if (!readRecord(value, LT_RES::RESOURCE_METADATA, *fields, record)) {
                break;
            }
            const std::shared_ptr<MetadataContainer> container = containerForRecord(op->serial);
            container->set(record);
            // Without operations there is nothing more to request, so all types from 0 to 5 are
            // marked and later checks do not ask for them.
            if (record.operationCount == 0) {
                for (std::uint8_t type = 0; type <= 5; ++type) {
                    container->setOperationNotAvailable(record.id, type);
                }
            } else {
                request.typesToFetch.push_back(operationTypeOf(op->operation));
            }
            return nextMetadataOperation(op);
        }
        case OpData::kOperationItem: {
            LT_RES::OperationMetadata record;
            if (!readRecord(value, LT_RES::OPERATION_METADATA, *fields, record)) {
                break;
            }
            containerForRecord(op->serial)->set(record);
            // The index starts at 255 because nextMetadataOperation increments it before use: in
            // eight bits 255 becomes 0, the first response. An entry that already exists keeps its
            // index.
            const auto entry =
                request.responsesToFetch.try_emplace(record.type, OpData::MultiRequestData{0, 255})
                    .first;
            entry->second.count = record.responseCount;
            if (record.responseCount == 0) {
                // Nothing to ask for: an entry without responses would refuse the fetch.
                request.responsesToFetch.erase(entry);
            }
            // For a PUT these records serve to find the value's type through their responses.
            // Their parameters belong to another operation and are not fetched.
            if (op->operation == Operation::PUT &&
                (record.type == kGetType || record.type == kPostType)) {
                return nextMetadataOperation(op);
            }
            request.paramCount = record.parameterCount;
            // -1 is the position before the first parameter. With a count of 2, indexes 0 and 1
            // follow; with a count of 0 none does, since -1 is not below 0 - 1.
            request.paramIndex = -1;
            if (record.parameterCount != 0) {
                request.paramOperationId = record.id;
            } else if (record.type == kPutType && op->operation == Operation::PUT) {
                request.typesToFetch.push_back(kGetType);
            }
            return nextMetadataOperation(op);
        }
        case OpData::kResponseItem: {
            LT_RES::ResponseMetadata record;
            if (!readRecord(value, LT_RES::RESPONSE_METADATA, *fields, record)) {
                break;
            }
            containerForRecord(op->serial)->set(record);
            queueDataType(op, record.dataTypeId);
            return nextMetadataOperation(op);
        }
        case OpData::kParameterItem: {
            LT_RES::ParameterMetadata record;
            if (!readRecord(value, LT_RES::PARAMETER_METADATA, *fields, record)) {
                break;
            }
            containerForRecord(op->serial)->set(record);
            queueString(op, record.nameId);
            queueDataType(op, record.dataTypeId);
            return nextMetadataOperation(op);
        }
        case OpData::kStringItem: {
            LT_RES::StringMetadata record;
            if (!readRecord(value, LT_RES::STRING_METADATA, *fields, record)) {
                break;
            }
            containerForRecord(op->serial)->set(record);
            return nextMetadataOperation(op);
        }
        case OpData::kDataTypeItem: {
            auto record = std::make_unique<LT_RES::DataTypeMetadata>();
            if (!readRecord(value, LT_RES::DATA_TYPE_METADATA, *fields, *record)) {
                break;
            }
            containerForRecord(op->serial)->set(*record);
            // Collected so that nextMetadataOperation can work out the layouts of just these types
            // at the end.
            request.dataTypesFetched.push_back(record->id);
            // The type itself counts as queued: a reference back to it is not fetched again.
            if (!contains(request.dataTypesQueued, record->id)) {
                request.dataTypesQueued.push_back(record->id);
            }
            if (record->hasNameId) {
                queueString(op, record->nameId);
            }
            switch (record->type) {
                // A scalar can point to another type through scalarType. Here it is enough that
                // this type is present in the container; its completeness is not tested.
                case LT_RES::DATA_TYPE_SCALAR:
                    if (record->hasScalarType &&
                        !contains(request.dataTypesQueued, std::uint16_t{record->scalarType})) {
                        const std::shared_ptr<MetadataContainer> container =
                            containerFor(op->serial);
                        if (container && container->getDataType(record->scalarType) == nullptr) {
                            request.dataTypesToFetch.push_back(record->scalarType);
                            request.dataTypesQueued.push_back(record->scalarType);
                        }
                    }
                    break;
                case LT_RES::DATA_TYPE_STRUCTURE:
                    // Both limits are needed: propertyCount comes from the device and may be
                    // larger than the array in the record. Properties beyond kMaxEntries are not
                    // followed.
                    for (std::uint8_t i = 0; record->hasProperties && i < record->propertyCount &&
                                             i < record->kMaxEntries;
                         ++i) {
                        queueString(op, record->properties[i].nameId);
                        queueDataType(op, record->properties[i].dataTypeId);
                    }
                    break;
                case LT_RES::DATA_TYPE_ENUMERATION:
                    // An enumeration needs its base type for the value and a string for each
                    // item's name.
                    if (record->hasBaseTypeId) {
                        queueDataType(op, record->baseTypeId);
                    }
                    for (std::uint8_t i = 0;
                         record->hasItems && i < record->itemCount && i < record->kMaxEntries;
                         ++i) {
                        queueString(op, record->items[i].nameId);
                    }
                    break;
                // Both depend on their base type alone. For an array of structures the base is
                // queued here, and its own answer then queues the names and types of the
                // properties.
                case LT_RES::DATA_TYPE_NAMED:
                case LT_RES::DATA_TYPE_ARRAY:
                    if (record->hasBaseTypeId) {
                        queueDataType(op, record->baseTypeId);
                    }
                    break;
                default:
                    break;
            }
            return nextMetadataOperation(op);
        }
        default:
            op->response = metadataError(result);
            return false;
    }
    // A result of another kind than the record asked for.
    op->response = metadataError(500);
    return false;
}

// Chooses the next kind of item, or clears metadataPending when all lists are empty. Operations
// come first because their records set the parameter and response counts. Types come last because
// a type record can add more strings and types, which later calls pick up. The caller holds the
// metadata lock.
bool ResourceClient::nextMetadataOperation(OpData* op) {
    OpData::MetadataRequestData& request = op->metadataRequest;
    if (!request.typesToFetch.empty()) {
        request.nextRequest = OpData::kOperationItem;
    } else if (request.paramIndex < static_cast<int>(request.paramCount) - 1) {
        ++request.paramIndex;
        request.nextRequest = OpData::kParameterItem;
    } else if (!request.responsesToFetch.empty()) {
        ++request.responsesToFetch.begin()->second.index;
        request.nextRequest = OpData::kResponseItem;
    } else if (!request.stringsToFetch.empty()) {
        request.nextRequest = OpData::kStringItem;
    } else if (!request.dataTypesToFetch.empty()) {
        request.nextRequest = OpData::kDataTypeItem;
    } else {
        op->metadataPending = false;
        const std::shared_ptr<MetadataContainer> container = containerFor(op->serial);
        // Layouts are worked out only now, because a type may refer to one that arrived after it.
        if (!request.dataTypesFetched.empty() && container) {
            container->doDataTypeCalculations(request.dataTypesFetched);
        }
    }
    return true;
}

}  // namespace ltclient
