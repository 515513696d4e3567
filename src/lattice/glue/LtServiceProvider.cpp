/*
 * Bridges requests from the middleware to the server and notifications back to the middleware.
 * Each request handler leads to handleRequest, which turns the parameters into JSON with the help
 * of the metadata container, sends them to the service's URI and converts the answer to the type
 * that the metadata declares for its status. Streamed uploads and disconnects use the same send
 * path, while notifications go through the same response conversion. The templates, the
 * subscriptions per peer and the stream counter are shared between these calls, and registration
 * is run on the provider's execution context.
 */
#include "lattice/glue/LtServiceProvider.h"

#include <algorithm>
#include <stack>
#include <stdexcept>
#include <utility>

#include "core/common/DebugLog.h"
#include "core/kdx/Sync.h"
#include "lattice/client/Base64.h"
#include "lattice/client/JsonDataAccessor.h"
#include "lattice/client/JsonToLtValues.h"
#include "lattice/client/LtStructureValue.h"
#include "lattice/client/LtValueToJson.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/client/Value.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace KDX {

namespace {

// Marks a resource that has no path parameter.
constexpr std::uint16_t kNoId = 0xFFFF;
// Capacity of the fixed parameter list in sendNotification; a path with more values is published
// with an empty list.
constexpr std::size_t kMaxNotificationParameters = 6;

// Stands for "no body" wherever a response or an update needs a value argument but there is
// nothing to send.
lattice::Value emptyValue() {
    return lattice::Value(lattice::NONE, lattice::Value::kLocalFlags, 0, nullptr);
}

// The 2xx range only, so 100 (continue) does not count as success here.
bool isSuccess(std::uint64_t status) { return status >= 200 && status <= 299; }

}  // namespace

LtServiceProvider::LtServiceProvider(const Server* server, const std::string& uri,
                                     std::vector<std::uint16_t> resourceIds,
                                     std::uint8_t executionContextId,
                                     std::shared_ptr<ltclient::MetadataContainer> container)
    : lattice::ResourceProvider(uri.c_str(), executionContextId),
      mServer(server),
      mResourceIds(std::move(resourceIds)),
      mContainer(std::move(container)),
      mUri(uri) {
    // Comes last because the step reads mResourceIds and fills mTemplates, so both must already be
    // constructed.
    runOnContext(&LtServiceProvider::registerResources);
}

// Unregistering happens here and not in the base class, because the step still needs mResourceIds
// and mTemplates, which are gone once this destructor has finished.
LtServiceProvider::~LtServiceProvider() { runOnContext(&LtServiceProvider::unregisterResources); }

// Runs a member function on the provider's execution context through the middleware's synchronous
// call wrapper. A step that did not run is only logged: if that was the registration, the object
// exists without templates, so providesUri matches nothing.
void LtServiceProvider::runOnContext(void (LtServiceProvider::*step)()) {
    auto call = [this, step] { (this->*step)(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper run(getExecutionContextId(), call, false);
    if (!run.wasRun()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LtServiceProvider: execution context %d did not run",
                     static_cast<int>(getExecutionContextId()));
    }
}

void LtServiceProvider::registerResources() {
    for (const std::uint16_t id : mResourceIds) {
        char path[lattice::internal::ResourceTree::kPathBufferSize] = {};
        // A resource whose path cannot be built gets no template but is still registered below.
        // Requests for it are answered with an internal error by handleRequest, and notifications
        // do not find it.
        if (lattice::ResourceTree::getFullResourcePath(id, path) == lattice::kOk) {
            mTemplates.emplace(id, LtServiceUri(path, true));
        }
    }
    if (!mResourceIds.empty()) {
        registerProviderResources(static_cast<std::uint16_t>(mResourceIds.size()),
                                  mResourceIds.data());
    }
}

void LtServiceProvider::unregisterResources() {
    // Without templates the provider matches no path, and a request that still arrives is refused.
    mTemplates.clear();
    if (!mResourceIds.empty()) {
        unregisterProviderResources(static_cast<std::uint16_t>(mResourceIds.size()),
                                    mResourceIds.data());
    }
}

// Tests the concrete path against each template. resourceId is written only on a match, so a
// caller must not read it after false.
bool LtServiceProvider::providesUri(const LtServiceUri& uri, std::uint16_t& resourceId) const {
    for (const auto& entry : mTemplates) {
        if (entry.second.isMatch(uri)) {
            resourceId = entry.first;
            return true;
        }
    }
    return false;
}

// This and the five handlers below share one implementation, because handleRequest reads the kind
// of request from the request itself.
void LtServiceProvider::onGetRequest(lattice::Request& request,
                                     const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}
void LtServiceProvider::onPutRequest(lattice::Request& request,
                                     const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}
void LtServiceProvider::onPostRequest(lattice::Request& request,
                                      const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}
void LtServiceProvider::onDeleteRequest(lattice::Request& request,
                                        const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}
void LtServiceProvider::onSubscribe(lattice::Request& request,
                                    const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}
void LtServiceProvider::onUnsubscribe(lattice::Request& request,
                                      const lattice::ParameterList& parameters) {
    handleRequest(request, parameters);
}

// Every call goes to the service's own URI; the resource meant is named inside the body under
// "Uri". A subscription travels as POST and an unsubscription as DELETE, and the key in the body
// tells them from ordinary requests. answer is set only when the call returns normally.
std::uint64_t LtServiceProvider::send(std::uint8_t requestType, const ltjson::Json& body,
                                      ltjson::Json& answer) const {
    Sync<JsonBody> sync(SyncBase<JsonBody>::Retry{}, nullptr, mServer);
    const std::string text = body.dump();
    Sync<JsonBody>::TResponse response(INTERNAL_SERVER_ERROR);
    try {
        switch (requestType) {
            case lattice::REQUEST_GET:
                response = sync.get(mUri, text, kRequestTimeoutMs);
                break;
            case lattice::REQUEST_PUT:
                response = sync.put(mUri, text, kRequestTimeoutMs);
                break;
            case lattice::REQUEST_POST:
            case lattice::REQUEST_SUBSCRIBE:
                response = sync.post(mUri, text, kRequestTimeoutMs);
                break;
            default:
                response = sync.del(mUri, text, kRequestTimeoutMs);
                break;
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "LtServiceProvider: %s", e.what());
        // A thrown error looks to callers like a server answer with status 500, so they need one
        // failure path only.
        return INTERNAL_SERVER_ERROR;
    }
    answer = response.mBody;
    return response.status();
}

void LtServiceProvider::handleRequest(lattice::Request& request,
                                      const lattice::ParameterList& parameters) {
    const std::uint16_t resourceId = request.getResourceId().getLocalResourceId();
    const std::uint8_t type = request.getType();
    const auto found = mTemplates.find(resourceId);
    // The type is checked here because it later serves as an index into the resource's operation
    // slots.
    if (found == mTemplates.end() || type > lattice::REQUEST_UNSUBSCRIBE) {
        returnResult(request, lattice::kInternalError);
        return;
    }
    // A copy, since paramsToJsonMap writes the parameter values into its segments and the stored
    // template must stay usable for the next request.
    LtServiceUri concrete = found->second;
    std::unordered_map<std::string, ltjson::Json> named;
    if (!paramsToJsonMap(resourceId, type, parameters, concrete, named)) {
        returnResult(request, lattice::kInternalError);
        return;
    }
    const std::string path = concrete.serialize();
    const ltjson::Json object(ltjson::Json::object(named.begin(), named.end()));
    // The server tells the three kinds of call apart by this key, as both POST and DELETE carry
    // two of them.
    const char* key = type == lattice::REQUEST_SUBSCRIBE     ? "Subscription"
                      : type == lattice::REQUEST_UNSUBSCRIBE ? "Unsubscription"
                                                             : "Content";
    ltjson::Json answer;
    const std::uint64_t status =
        send(type, ltjson::Json::object{{"Uri", path}, {key, object}}, answer);

    const std::uint8_t peer = request.getClientId().getLatticeId();
    if (type == lattice::REQUEST_SUBSCRIBE) {
        if (isSuccess(status)) {
            auto& paths = mSubscriptions[peer];
            // Each path is kept once per peer even if it subscribes repeatedly, so a disconnect
            // sends one unsubscription for it.
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LtServiceProvider::handleRequest: Failed to subscribe %s, return code %lu",
                         path.c_str(), static_cast<unsigned long>(status));
        }
    } else if (type == lattice::REQUEST_UNSUBSCRIBE) {
        if (isSuccess(status)) {
            const auto list = mSubscriptions.find(peer);
            if (list == mSubscriptions.end()) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "LtServiceProvider::handleRequest: Unsubscribe resource with unknown "
                             "lattice ID");
            } else {
                auto& paths = list->second;
                paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
                // Peers without subscriptions have no entry, so a disconnect finds a list only
                // when there is something to cancel.
                if (paths.empty()) mSubscriptions.erase(list);
            }
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LtServiceProvider::handleRequest: Failed to unsubscribe %s, return code "
                         "%lu",
                         path.c_str(), static_cast<unsigned long>(status));
        }
    } else if (type == lattice::REQUEST_PUT && status == 100) {
        // Status 100 asks for the body, whose chunks then arrive in onPutStream. The count of
        // bytes passed on starts again from zero for them.
        mStreamTransmitted = 0;
    }

    ParamData data;
    // The server's status is passed on only if the metadata describes a response for it and the
    // answer fits the declared type.
    if (createResponse(resourceId, type, status, answer, data)) {
        // data owns the converted value and stays in scope until the call has returned.
        returnResultInternal(request, static_cast<lattice::Result>(status),
                             lattice::ResourceProvider::ResponseOptions::Empty,
                             data.value ? data.value->getValue() : emptyValue());
        return;
    }
    const std::string dumped = answer.dump();
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "LtServiceProvider::handleRequest: Failed to create lt response for: %lu \"%s\"",
                 static_cast<unsigned long>(status), dumped.c_str());
    // A timeout keeps its own code even when the metadata does not describe it; any other answer
    // that cannot be converted becomes an internal error.
    returnResult(request, status == 408 ? static_cast<lattice::Result>(408)
                                        : lattice::kInternalError);
}

bool LtServiceProvider::paramsToJsonMap(std::uint16_t resourceId, std::uint8_t requestType,
                                        const lattice::ParameterList& parameters,
                                        LtServiceUri& uri,
                                        std::unordered_map<std::string, ltjson::Json>& out) const {
    const std::uint8_t context = getExecutionContextId();
    lattice::LT_RES::ResourceMetadata resource;
    lattice::LT_RES::OperationMetadata operation;
    // The range check has to come first, as requestType indexes operationIds in the last
    // condition.
    if (requestType >= lattice::LT_RES::ResourceMetadata::kMaxOperations ||
        !mContainer->get(lattice::ResourceId(resourceId, 0, context), resource) ||
        !mContainer->get(resource.operationIds[requestType], operation)) {
        return false;
    }
    // Path parameters from the root down: the one nearest the root ends on top.
    std::stack<std::uint16_t> pathParameters;
    lattice::LT_RES::ResourceMetadata current = resource;
    // Climbs until a resource whose parent is 0. The limit of 256 steps ends the walk if the
    // parent links form a loop.
    for (int depth = 0; depth < 256 && current.parentId != 0; ++depth) {
        lattice::LT_RES::ResourceMetadata parent;
        if (!mContainer->get(lattice::ResourceId(current.parentId, 0, context), parent)) break;
        // If the requested resource has parameter 12 and an ancestor has parameter 7, 12 is pushed
        // first and 7 ends on top, so the first request value is matched with 7.
        if (current.pathParameterId != kNoId) pathParameters.push(current.pathParameterId);
        current = parent;
    }
    // Saved now because the stack shrinks as values are assigned. With two path parameters, the
    // value at position 2 becomes operation parameter 0.
    const std::size_t pathCount = pathParameters.size();

    for (std::size_t i = 0; i < parameters.getCount(); ++i) {
        const lattice::Value* value = parameters.getValue(i);
        if (value == nullptr) return false;
        // The bytes of an upload are not put into the JSON; they are forwarded by onPutStream.
        if (requestType == lattice::REQUEST_PUT && value->getType() == lattice::LIST_OF_BYTES) {
            continue;
        }
        std::unordered_map<std::string, ltjson::Json> converted;
        if (!ltclient::ltValueToJson(*value, mContainer, converted)) return false;
        // A single value is converted into a map under this fixed name. If it is absent, the
        // parameter is treated as JSON null.
        const auto content = converted.find(ltclient::KDX_FAKE_RETURN_VALUE_NAME);
        const ltjson::Json json = content != converted.end() ? content->second : ltjson::Json();

        const bool isPath = !pathParameters.empty();
        std::uint16_t parameterId = kNoId;
        if (isPath) {
            parameterId = pathParameters.top();
            pathParameters.pop();
        } else {
            const std::size_t index = i - pathCount;
            // More values than the operation declares: refused rather than guessed.
            if (index >= operation.parameterCount) return false;
            parameterId = operation.parameterIds[index];
        }
        lattice::LT_RES::ParameterMetadata parameter;
        if (!mContainer->get(parameterId, parameter)) return false;
        // An optional parameter without a value is left out of the JSON. Its id has already been
        // taken by then, so the next value still meets its own parameter.
        if (!parameter.required && value->getType() == lattice::NONE) continue;
        if (isPath) {
            // Only numbers can fill a path segment. They are written as whole numbers, so 3.7
            // would become "3".
            if (!(json.type() == ltjson::Json::NUMBER)) return false;
            const auto& segments = uri.getSegments();
            for (std::size_t s = 0; s < segments.size(); ++s) {
                // Takes the first segment still marked as a parameter, which fills the path from
                // left to right. This relies on setSegment clearing the mark; otherwise the next
                // value would overwrite the same segment.
                if (segments[s].isParameter) {
                    uri.setSegment(s, std::to_string(static_cast<long long>(json.number_value())));
                    // Leaves the loop at once, since one value fills one segment.
                    break;
                }
            }
        } else {
            std::string name;
            mContainer->get(parameter.nameId, name);
            out[name] = json;
        }
    }
    return true;
}

// Converts one JSON value to the given scalar type. The result is built in a local entry and moved
// over at the end, so data is unchanged when false is returned.
bool LtServiceProvider::setScalarValue(std::uint8_t scalarType, const ltjson::Json& json,
                                       ParamData& data) {
    ltclient::ParamData entry;
    try {
        switch (scalarType) {
            case lattice::BOOL:
            case lattice::INT8:
            case lattice::UINT8:
            case lattice::INT16:
            case lattice::UINT16:
            case lattice::INT32:
            case lattice::UINT32:
            case lattice::INT64:
            case lattice::UINT64:
            case lattice::FLOAT:
            case lattice::DOUBLE:
            case lattice::STRING:
                if (!ltclient::setScalarValue(scalarType, json, entry)) return false;
                break;
            case lattice::BYTE_STREAM:
                // Streams travel in JSON as text, so any other kind of value is refused before it
                // reaches createLtStream.
                if (!(json.type() == ltjson::Json::STRING)) return false;
                entry.value = ltclient::createLtStream(json.string_value());
                break;
            default:
                // Types without a JSON form answer with no value.
                data.hasValue = true;
                // hasValue is set while value stays null; the callers then send emptyValue().
                return true;
        }
    } catch (const std::length_error&) {
        // Length errors thrown during conversion are reported as an ordinary conversion failure
        // and do not escape into the request handler.
        return false;
    }
    // A conversion that reports success but leaves no value also counts as a failure.
    if (!entry.value) return false;
    data.value = std::move(entry.value);
    data.hasValue = true;
    return true;
}

bool LtServiceProvider::createResponse(std::uint16_t resourceId, std::uint8_t requestType,
                                       std::uint64_t status, const ltjson::Json& answer,
                                       ParamData& data) const {
    // Clears whatever the caller's object held, so no earlier value can be sent with this
    // response.
    data = ParamData{};
    namespace res = lattice::LT_RES;
    res::ResourceMetadata resource;
    res::OperationMetadata operation;
    res::ResponseMetadata response;
    bool described = false;
    if (requestType < res::ResourceMetadata::kMaxOperations &&
        mContainer->get(lattice::ResourceId(resourceId, 0, getExecutionContextId()), resource) &&
        mContainer->get(resource.operationIds[requestType], operation)) {
        // Stops at the first declared response whose code equals the status and leaves it in
        // response for the steps below. With codes 200, 204 and 404 and status 204, the loop ends
        // after the second.
        for (std::uint8_t i = 0; i < operation.responseCount && !described; ++i) {
            described = mContainer->get(operation.responseIds[i], response) &&
                        response.code == static_cast<std::uint16_t>(status);
        }
    }
    if (!described) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LtServiceProvider::createResponse: Response for %lu not defined",
                     static_cast<unsigned long>(status));
        return false;
    }
    // No declared type or a null answer means success without a value, for which the callers send
    // emptyValue().
    if (response.dataTypeId == 0 || (answer.type() == ltjson::Json::NUL)) return true;

    res::DataTypeMetadata type;
    const bool known = mContainer->get(response.dataTypeId, type);
    // For a plain scalar type the answer itself is the value. Named types below are instead
    // wrapped in an object under the type's name.
    if (known && type.type == res::DATA_TYPE_SCALAR && type.hasScalarType) {
        if (setScalarValue(type.scalarType, answer, data)) return true;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LtServiceProvider::createResponse: Failed to set scalar value");
        return false;
    }
    if (!known || type.type != res::DATA_TYPE_NAMED || !type.hasNameId) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LtServiceProvider::createResponse: Unhandled return type");
        return false;
    }
    std::string name;
    mContainer->get(type.nameId, name);
    // The value sits under the type's name: for a type named T the answer has the form {"T": ...}.
    const ltjson::Json value = answer[name];
    if (type.hasBaseTypeId) {
        // The byte stream type is recognized by its fixed id before the base type is examined,
        // because its text form needs createLtStream.
        if (response.dataTypeId == lattice::metadata::kByteStreamDataTypeId) {
            try {
                if ((value.type() == ltjson::Json::STRING)) {
                    data.value = ltclient::createLtStream(value.string_value());
                }
            } catch (const std::length_error&) {
                // Leaves the value empty, so a length error and a value that is not a string end
                // in the same failure below.
                data.value.reset();
            }
            if (!data.value) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "LtServiceProvider::createResponse: Failed to set stream value");
                return false;
            }
            data.hasValue = true;
            return true;
        }
        res::DataTypeMetadata base;
        bool reached = mContainer->get(type.baseTypeId, base);
        // An enumeration is sent as its underlying scalar, which takes one more step: named type,
        // enumeration, scalar.
        if (reached && base.type == res::DATA_TYPE_ENUMERATION && base.hasBaseTypeId) {
            if (!mContainer->get(base.baseTypeId, base)) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "LtServiceProvider::createResponse: Failed to get enum for value");
                return false;
            }
        }
        // Named scalars end here. If the base type is missing or is not a scalar, the value is
        // treated as a structure.
        if (reached && base.type == res::DATA_TYPE_SCALAR && base.hasScalarType) {
            if (setScalarValue(base.scalarType, value, data)) return true;
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "LtServiceProvider::createResponse: Failed to set named scalar value");
            return false;
        }
    }
    // The structure reads its fields from the JSON through the accessor, and validate decides
    // whether the value fits the declared type before it is handed out.
    auto structure = std::make_unique<ltclient::LtStructureValue>(
        mContainer, std::make_unique<ltclient::JsonDataAccessor>(value, mContainer),
        response.dataTypeId);
    if (!structure->validate()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "LtServiceProvider::createResponse: Failed to get create valid structure");
        return false;
    }
    data.value = std::move(structure);
    data.hasValue = true;
    return true;
}

void LtServiceProvider::onPutStream(lattice::Request& request, const lattice::Value& value) {
    const auto found = mTemplates.find(request.getResourceId().getLocalResourceId());
    // The type must be checked before the data pointer is cast to ByteStream below.
    if (found == mTemplates.end() || value.getType() != lattice::LIST_OF_BYTES ||
        value.getData() == nullptr) {
        returnResult(request, lattice::kInternalError);
        return;
    }
    const auto* stream = static_cast<const lattice::ByteStream*>(value.getData());
    const std::uint32_t length = stream->getTotalLength();
    // The position counts all bytes of the stream up to the end of this chunk, not the bytes in
    // this chunk alone.
    const std::uint32_t transmitted = stream->getPosition();
    // The peer's counts are bounded by the bytes that actually arrived with this chunk.
    if (transmitted < mStreamTransmitted ||
        transmitted - mStreamTransmitted > stream->getChunkLength()) {
        returnResult(request, lattice::kBadRequest);
        return;
    }
    // The share of this chunk that is new. The counter belongs to the provider and not to the
    // request, so the result is right as long as one upload runs at a time.
    const std::uint32_t chunk = transmitted - mStreamTransmitted;
    const ltjson::Json body = ltjson::Json::object{
        {"Uri", found->second.serialize()},
        {"Stream", ltclient::encodeBase64(stream->getData(), chunk)},
        {"Length", static_cast<double>(length)},
        {"Transmitted", static_cast<double>(transmitted)}};
    ltjson::Json answer;
    const std::uint64_t status = send(lattice::REQUEST_PUT, body, answer);
    // Updated only after the chunk size was taken from the old value; the next chunk is measured
    // from here.
    mStreamTransmitted = transmitted;
    // The server's status goes back as it is, without createResponse, and with no body.
    returnResultInternal(request, static_cast<lattice::Result>(status),
                         lattice::ResourceProvider::ResponseOptions::Empty, emptyValue());
}

void LtServiceProvider::onRemoteLatticeDisconnected(std::uint8_t latticeId) {
    const auto list = mSubscriptions.find(latticeId);
    if (list == mSubscriptions.end()) return;
    // The list is moved out and its entry erased before any request is sent, so the peer has no
    // subscriptions left here even if some of the calls fail.
    const std::vector<std::string> paths = std::move(list->second);
    mSubscriptions.erase(list);
    for (const auto& path : paths) {
        ltjson::Json answer;
        const std::uint64_t status =
            send(lattice::REQUEST_UNSUBSCRIBE,
                 ltjson::Json::object{{"Uri", path}, {"Unsubscription", ltjson::Json::object{}}},
                 answer);
        // A failure is only logged, and the remaining paths are still cancelled.
        if (!isSuccess(status)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Couldn't unsubscribe %s on disconnect, return code %lu", path.c_str(),
                         static_cast<unsigned long>(status));
        }
    }
}

// Reads the parameter values from the concrete path with the help of the resource's template and
// passes them on with the content, so that the middleware can tell which instance of the resource
// changed.
void LtServiceProvider::sendNotification(const LtServiceUri& uri, std::uint16_t resourceId,
                                         const ltjson::Json& content) {
    std::vector<int> values;
    const auto found = mTemplates.find(resourceId);
    if (found != mTemplates.end()) uri.getPathParamValues(found->second, values);
    lattice::ParameterListInstance<kMaxNotificationParameters> list;
    // Declared outside the branch so that the values the list was filled from live until
    // updateResource has returned.
    std::vector<ltclient::Value<int>> holders;
    // The list has room for six values. With none, or with seven or more, the update goes out with
    // a count of zero.
    if (!values.empty() && values.size() <= kMaxNotificationParameters) {
        holders.reserve(values.size());
        for (const int v : values) holders.emplace_back(v);
        // Filled in a second loop, once all holders are in place and the vector no longer grows.
        for (std::size_t i = 0; i < holders.size(); ++i) list[i] = holders[i].getValue();
        list.setCount(holders.size());
    } else {
        list.setCount(0);
    }
    ParamData data;
    updateResource(resourceId, content, data, list);
}

void LtServiceProvider::updateResource(std::uint16_t resourceId, const ltjson::Json& content,
                                       ParamData& data, const lattice::ParameterList& parameters) {
    // Notifications use the metadata of the subscribe operation with status 0, so that operation
    // must declare a response with code 0. Otherwise the update is logged and dropped.
    if (!createResponse(resourceId, lattice::REQUEST_SUBSCRIBE, 0, content, data)) {
        const std::string dumped = content.dump();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to create lt response for \"%s\"",
                     dumped.c_str());
        return;
    }
    // Content that is null or has no declared type is still published, with an empty value, so
    // subscribers learn of the change. The caller's data owns the value during this call.
    const lattice::Result result = updateResourceInternal(
        resourceId, lattice::ResourceProvider::ResponseOptions::Empty,
        data.value ? data.value->getValue() : emptyValue(), parameters);
    if (result != lattice::kOk) {
        const std::string dumped = content.dump();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Failed (%d) to update resource with \"%s\"", static_cast<int>(result),
                     dumped.c_str());
    }
}

}  // namespace KDX
