/*
 * Serves one resource whose answer is a record of three constants. A GET first finds, under the
 * instance lock, the map and data type that the resource's own metadata declares for its answer.
 * It then fills mFields, wraps them in a structure of that type and sends the result after the
 * unlock. When no type can be found, the request gets kInternalError instead.
 */
#include "lattice/middleware/services/LtInfoProvider.h"

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::services {

namespace {
constexpr std::uint16_t kInfoResource = 0x0107;
}

Result LtInfoProvider::initSubmodule() { return registerProviderResources(1, &kInfoResource); }

Result LtInfoProvider::deinitSubmodule() { return unregisterProviderResources(1, &kInfoResource); }

void LtInfoProvider::onGetRequest(Request& request, const ParameterList&) {
    // The record's type is the one the resource declares for its answer.
    const MetadataMap* records = nullptr;
    // Stays kNone when the tree, the resource, its GET operation or a usable response is missing,
    // so one check after the unlock covers all of these.
    std::uint16_t typeId = metadata::kNone;
    Lattice& instance = Lattice::getInstance();
    instance.lock();
    if (internal::ResourceTree* tree = instance.getResourceTree()) {
        ResourceMetadata resource;
        internal::ResourceSubscriptionData data;
        const metadata::Operation* get = nullptr;
        if (tree->getResourceById(kInfoResource, resource, data) == kOk &&
            (get = resource.getOperation(REQUEST_GET)) != nullptr) {
            records = resource.getMetadataMap();
            // Only the first response in the list decides the type; a list that starts with kNone
            // is empty.
            const std::uint16_t* responses = records->getResponseListById(get->responseListId);
            const metadata::Response* response =
                responses != nullptr && *responses != metadata::kNone
                    ? records->getResponseById(*responses)
                    : nullptr;
            typeId = response != nullptr ? response->dataTypeId : metadata::kNone;
        }
    }
    instance.unlock();
    if (records == nullptr || typeId == metadata::kNone) {
        returnResult(request, kInternalError);
        return;
    }
    mFields.clear();
    mFields.property(kVersion).property(kCommVersion).property(kMinCommVersion);
    const AlienStructure structure(*records, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

}  // namespace lattice::services
