/*
 * Mounts a compiled metadata blob in the local middleware and serves its resources through
 * providers, one for each execution context. Creation validates and mounts the blob, then the
 * constructor turns its records into a container that all providers share, asking the server for
 * the context of each ordinary resource on the way. Notifications are matched to a provider by
 * path and run on that provider's context. The blob must outlive the map that reads it, and
 * providers must go before the tree is unmounted; mLock keeps notifications and shutdown apart.
 */
#include "lattice/glue/LtService.h"

#include <cstring>
#include <utility>

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Sync.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/glue/LtServiceProvider.h"
#include "lattice/middleware/base/Identifier.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/services/MetadataHelpers.h"

namespace KDX {

namespace {

namespace md = lattice::metadata;
namespace res = lattice::LT_RES;
// Applies to one lookup. metadataMapToContainer makes the lookups one after another, so creating a
// service with many resources can block for several of these periods.
constexpr std::uint64_t kLookupTimeoutMs = 5000;
// Room for the properties and items of one data type record.
constexpr std::uint32_t kRecordRoom = res::DataTypeMetadata::kMaxEntries;

// The execution context the local middleware reports for a mounted resource.
bool lookUpContext(const Server* server, std::uint16_t id, std::uint8_t& context) {
    // context is written only on success; on every failure path the caller keeps the value it
    // passed in.
    if (server == nullptr) return false;
    SyncInternal<JsonBody> sync(SyncBase<JsonBody>::Retry{}, nullptr, server);
    try {
        const auto answer =
            sync.get(Vellum::getApiRoot() + "/Lattice/Meta/Resource",
                     ltjson::Json(ltjson::Json::object{{"resourceId", id}}).dump(),
                     kLookupTimeoutMs);
        if (answer.status() != OK) return false;
        const ltjson::Json& value = answer.mBody["Content"]["executionContextId"];
        // An answer without a numeric id counts as a failed lookup, so it cannot be taken for a
        // context number.
        if (!(value.type() == ltjson::Json::NUMBER)) return false;
        context = static_cast<std::uint8_t>(value.int_value());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::shared_ptr<LtService> LtService::create(const Server* server, const std::string& uri,
                                             std::shared_ptr<LT::LatticeBase> lattice,
                                             std::vector<std::uint32_t> blob) {
    // The map is given the blob's buffer and its length in bytes, not words: 10 entries are passed
    // as 40.
    auto map = std::make_unique<lattice::MetadataMap>(blob.data(),
                                                      blob.size() * sizeof(std::uint32_t));
    // The subtree is registered under the root only if the map is valid; otherwise the validation
    // code becomes the result and nothing is mounted.
    const lattice::Result result =
        map->isValid() != lattice::kOk
            ? map->isValid()
            : lattice::ResourceTree::registerResourceSubtree(
                  lattice::ResourceId(lattice::ID_ROOT_RESOURCE), *map);
    if (result != lattice::kOk) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Error while registering dynamic metadata with code: %d",
                     static_cast<int>(result));
        return nullptr;
    }
    // The vector's buffer does not move with it, so the map stays valid.
    return std::shared_ptr<LtService>(
        new LtService(server, uri, std::move(lattice), std::move(blob), std::move(map)));
}

LtService::LtService(const Server* server, std::string uri,
                     std::shared_ptr<LT::LatticeBase> lattice, std::vector<std::uint32_t> blob,
                     std::unique_ptr<lattice::MetadataMap> metadata)
    : mServer(server),
      mUri(std::move(uri)),
      mLatticeNode(std::move(lattice)),
      mBlob(std::move(blob)),
      mMetadata(std::move(metadata)),
      mMounted(true) {
    // Needs the map and the server pointer, so it runs once all members are set. The tree is
    // already mounted by create at this point.
    startProviders();
}

LtService::~LtService() {
    // Providers unregister their resources in their destructors, which has to happen while the
    // tree is still mounted. The map, the blob and the lattice node are members and live until
    // after this body.
    mProviders.clear();
    unmount();
}

void LtService::unmount() {
    // The flag makes unmounting happen once: after shutdown the destructor finds it false and
    // leaves the tree alone.
    if (!mMounted) return;
    mMounted = false;
    lattice::ResourceTree::unregisterResourceSubtree(*mMetadata);
}

std::int32_t LtService::shutdown() {
    std::lock_guard<std::mutex> lock(mLock);
    mProviders.clear();
    // A second call finds nothing mounted and reports success.
    if (!mMounted) return static_cast<std::int32_t>(lattice::kOk);
    mMounted = false;
    return static_cast<std::int32_t>(lattice::ResourceTree::unregisterResourceSubtree(*mMetadata));
}

void LtService::startProviders() {
    ContextResources contexts;
    const auto container = metadataMapToContainer(mServer, *mMetadata, contexts);
    // Each entry maps a context id to the resources it serves. The map is unordered, so the order
    // of mProviders, and with it the order in which sendNotification asks them, is not fixed.
    for (auto& entry : contexts) {
        mProviders.push_back(std::make_shared<LtServiceProvider>(mServer, mUri, entry.second,
                                                                 entry.first, container));
    }
}

std::shared_ptr<ltclient::MetadataContainer> LtService::metadataMapToContainer(
    const Server* server, const lattice::MetadataMap& map, ContextResources& contexts) {
    // Execution contexts are stored before resources, because the resource pass looks them up in
    // the container to decide which contexts get a provider.
    auto container = std::make_shared<ltclient::MetadataContainer>("", "");
    const md::Header* header = map.getHeader();
    if (header == nullptr) return container;
    auto text = [&map](std::uint16_t id) {
        // An id that does not resolve gives an empty name instead of a null pointer, which
        // std::string could not take.
        const char* name = map.getString(id);
        return name != nullptr ? name : "";
    };

    for (std::uint16_t i = 0; i < header->executionContextCount; ++i) {
        const md::ExecutionContext* entry = map.getExecutionContextById(i);
        if (entry == nullptr) continue;
        res::ExecutionContextMetadata record;
        record.id = static_cast<std::uint8_t>(i);
        record.name = text(entry->name);
        record.numberOfDpcs = entry->numberOfDpcs;
        record.numberOfRequests = entry->numberOfRequests;
        record.numberOfResponses = entry->numberOfResponses;
        record.stackSize = entry->stackSize;
        record.priority = entry->getPriority();
        container->set(record);
    }
    for (std::uint16_t i = 0; i < header->operationCount; ++i) {
        const md::Operation* entry = map.getOperationById(i);
        res::OperationMetadata record;
        if (entry != nullptr &&
            lattice::services::MetadataHelpers::fillOperationMetadata(map, i, *entry, record)) {
            container->set(record);
        }
    }
    for (std::uint16_t i = 0; i < header->responseCount; ++i) {
        const md::Response* entry = map.getResponseById(i);
        if (entry == nullptr) continue;
        res::ResponseMetadata record;
        lattice::services::MetadataHelpers::fillResponseMetadata(i, *entry, record);
        container->set(record);
    }
    for (std::uint16_t i = 0; i < header->resourceCount; ++i) {
        // Resources are walked by position, and the map reports the id of each; the two numbers
        // need not agree.
        std::uint16_t id = md::kNone;
        const md::Path* entry = map.getResourceByIndex(i, id);
        if (entry == nullptr) continue;
        res::ResourceMetadata record;
        record.id = id;
        record.name = text(entry->name);
        record.parentId = entry->parentId;
        record.nextSiblingId = entry->nextSiblingId;
        std::uint8_t context = md::kNoExecutionContext;
        // Special resources are not looked up and keep only their name and their links to parent
        // and sibling. If a lookup fails, the record carries kNoExecutionContext.
        const bool lookedUp = !entry->isSpecial() && lookUpContext(server, id, context);
        if (!entry->isSpecial()) {
            record.executionContextId = context;
            record.pathParameterId = entry->pathParameterId;
            record.firstChildId = entry->firstChildId;
            record.operationCount = res::ResourceMetadata::kMaxOperations;
            const md::OperationList* operations = map.getOperationListById(entry->operationListId);
            bool served = false;
            // The slot number is the request type, which is how LtServiceProvider later finds the
            // operation for a request. One slot that names an existing operation is enough to
            // count as served.
            for (std::uint8_t t = 0; t < res::ResourceMetadata::kMaxOperations; ++t) {
                const std::uint16_t op = operations != nullptr ? operations->operations[t] : md::kNone;
                record.operationIds[t] = op;
                served = served || (op != md::kNone && map.getOperationById(op) != nullptr);
            }
            // A resource whose context could not be looked up is never served on a guessed one.
            if (lookedUp && id != 0 && served) {
                // Resources 5 and 9 in context 2 end up as one entry, 2 with {5, 9}, and so as one
                // provider. A context that the blob does not define gets no entry, though the
                // resource record is stored all the same.
                const auto known = contexts.find(context);
                res::ExecutionContextMetadata defined;
                if (known != contexts.end()) {
                    known->second.push_back(id);
                } else if (container->get(context, defined)) {
                    contexts.emplace(context, std::vector<std::uint16_t>{id});
                }
            }
        }
        container->set(record);
    }
    for (std::uint16_t i = 0; i < header->parameterCount; ++i) {
        const md::Parameter* entry = map.getParameterById(i);
        if (entry == nullptr) continue;
        res::ParameterMetadata record;
        lattice::services::MetadataHelpers::fillParameterMetadata(i, *entry, record);
        container->set(record);
    }
    std::vector<std::uint16_t> types;
    for (std::uint16_t i = 0; i < header->dataTypeCount; ++i) {
        std::uint16_t id = md::kNone;
        const md::DataType* entry = map.getDataTypeByIndex(i, id);
        res::DataTypeMetadata record;
        if (entry == nullptr || !lattice::services::MetadataHelpers::fillDataTypeMetadata(
                                    map, id, *entry, kRecordRoom, kRecordRoom, record)) {
            continue;
        }
        container->set(record);
        types.push_back(id);
    }
    // Runs after the loop, when all type records are in the container, and covers only the ids
    // that were stored.
    container->doDataTypeCalculations(types);
    // Every byte offset resolves, so that an id into the middle of a name reads its tail; the
    // tails share one copy of the area.
    if (const char* area = header->stringAreaLength != 0 ? map.getString(0) : nullptr) {
        // The explicit length keeps the zero bytes that end each name; a plain C string copy would
        // stop after the first one.
        container->setStringArea(std::string(area, header->stringAreaLength));
    }
    // Tag ids are one byte wide. Without the bound, index 256 would wrap to 0 and read the first
    // tag again.
    for (std::uint16_t i = 0; i < header->securityTagCount && i < 256; ++i) {
        const md::SecurityTag* entry = map.getSecurityTagById(static_cast<std::uint8_t>(i));
        if (entry == nullptr) continue;
        res::SecurityTagMetadata record;
        record.id = static_cast<std::uint8_t>(i);
        record.nameId = entry->nameId;
        container->set(record);
    }
    return container;
}

Response LtService::sendNotification(const std::string& uri, const ltjson::Json& content) {
    // Parsed as a concrete path (false), to be matched against the providers' templates, which are
    // parsed with true.
    const LtServiceUri path(uri, false);
    std::lock_guard<std::mutex> lock(mLock);
    for (const auto& provider : mProviders) {
        std::uint16_t resourceId = 0;
        if (!provider->providesUri(path, resourceId)) continue;
        auto data = std::make_shared<NotificationData>();
        // A raw pointer, valid because mLock is held until the call has been run, so shutdown
        // cannot drop the provider meanwhile.
        data->provider = provider.get();
        data->uri = path;
        data->resourceId = resourceId;
        data->content = content;
        auto call = [data] { notify(data); };
        lattice::DpcFunctor::SyncDpcFunctionCallWrapper run(provider->getExecutionContextId(),
                                                            call, false);
        // 200 means that a provider serves the path. Errors in building or publishing the update
        // are only logged by the provider.
        return Response(OK, {}, {}, {});
    }
    return Response(NOT_FOUND, {}, {}, {});
}

void LtService::notify(const std::shared_ptr<NotificationData>& data) {
    if (!data || data->provider == nullptr) return;
    data->provider->sendNotification(data->uri, data->resourceId, data->content);
}

}  // namespace KDX
