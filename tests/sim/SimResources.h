#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/ResourceProvider.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/resources/ResourceTree.h"

namespace lattice::peer {

// What the simulator's providers share: their resources found by path, a request's resource
// told apart, parameters read, the type of an answer.

// The local ids of the paths, in order; false when one is not in the metadata.
inline bool lookUpResources(ResourceProvider& provider, const char* const* paths,
                            std::size_t count, std::uint16_t* ids) {
    for (std::size_t i = 0; i < count; ++i) {
        ResourceId id;
        if (provider.getLocalResource(paths[i], id) != kOk) {
            return false;
        }
        ids[i] = id.getLocalResourceId();
    }
    return true;
}

// The position of the request's resource among the ids, -1 when none.
inline int resourceIndex(const std::uint16_t* ids, std::size_t count, const Request& request) {
    const std::uint16_t id = request.getResourceId().getLocalResourceId();
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The parameter at index when it was given with a value, else null.
inline const Value* givenParameter(const ParameterList& parameters, std::size_t index) {
    if (index >= parameters.getCount()) {
        return nullptr;
    }
    const Value* value = parameters.getValue(index);
    return value != nullptr && value->getType() != NONE && value->getData() != nullptr ? value
                                                                                       : nullptr;
}

// The text parameter at index, else null.
inline const char* textParameter(const ParameterList& parameters, std::size_t index) {
    const Value* value = givenParameter(parameters, index);
    return value != nullptr && value->getType() == STRING
               ? static_cast<const char*>(value->getData())
               : nullptr;
}

// The map and data type of what the resource's operation (REQUEST_GET, REQUEST_PUT, ...)
// answers with 200.
inline bool answerType(std::uint16_t resourceId, std::uint8_t operation, const MetadataMap*& map,
                       std::uint16_t& typeId) {
    Lattice& instance = Lattice::getInstance();
    instance.lock();
    map = nullptr;
    typeId = metadata::kNone;
    if (internal::ResourceTree* tree = instance.getResourceTree()) {
        ResourceMetadata resource;
        internal::ResourceSubscriptionData data;
        const metadata::Operation* found = nullptr;
        if (tree->getResourceById(resourceId, resource, data) == kOk &&
            (found = resource.getOperation(operation)) != nullptr) {
            map = resource.getMetadataMap();
            const std::uint16_t* responses = map->getResponseListById(found->responseListId);
            for (; responses != nullptr && *responses != metadata::kNone; ++responses) {
                const metadata::Response* response = map->getResponseById(*responses);
                if (response != nullptr && !response->isNotification() &&
                    response->getResultCode() == kOk) {
                    typeId = response->dataTypeId;
                }
            }
        }
    }
    instance.unlock();
    return map != nullptr && typeId != metadata::kNone;
}

}  // namespace lattice::peer
