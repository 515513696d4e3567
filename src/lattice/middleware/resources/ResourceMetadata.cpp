/*
 * Answers questions about one resource node by reading the node's record and following its ids
 * into the metadata map. A default-constructed view has neither node nor map, so the getters test
 * for that and answer with null, kNone, zero or false. Operation lookups go from the node's
 * operation list to the entry for the request type, and getOperationMetadata wraps the result
 * together with the map. Path parameter declarations are gathered by walking up the parents.
 */
#include "lattice/middleware/resources/ResourceMetadata.h"

#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/value/ParameterList.h"

namespace lattice {

using metadata::kNone;

const char* ResourceMetadata::getName() const {
    return mNode != nullptr && mMap != nullptr ? mMap->getString(mNode->name) : nullptr;
}

std::uint16_t ResourceMetadata::getParentId() const {
    return mNode != nullptr ? mNode->parentId : kNone;
}

std::uint16_t ResourceMetadata::getNextSiblingId() const {
    return mNode != nullptr ? mNode->nextSiblingId : kNone;
}

std::uint16_t ResourceMetadata::getFirstChildId() const {
    return mNode != nullptr ? mNode->firstChildId : kNone;
}

std::uint8_t ResourceMetadata::getExecutionContextId() const {
    return mNode != nullptr ? mNode->getExecutionContextId() : metadata::kNoExecutionContext;
}

std::uint8_t ResourceMetadata::getPathParameterCount() const {
    return mNode != nullptr ? mNode->getPathParameterCount() : 0;
}

const metadata::OperationList* ResourceMetadata::getOperationList() const {
    return mNode != nullptr && mMap != nullptr ? mMap->getOperationListById(mNode->operationListId)
                                               : nullptr;
}

const metadata::Operation* ResourceMetadata::getOperation(std::uint8_t requestType) const {
    const metadata::OperationList* list = getOperationList();
    // The range test must come before the array access below. A non-null list also proves that
    // mMap is set, so it is used without another test.
    if (list == nullptr || requestType >= metadata::OPERATION_COUNT) {
        return nullptr;
    }
    return mMap->getOperationById(list->operations[requestType]);
}

bool ResourceMetadata::getOperationMetadata(std::uint8_t requestType,
                                            LocalOperationMetadata& out) const {
    const metadata::Operation* operation = getOperation(requestType);
    if (operation == nullptr) {
        return false;
    }
    // The list cannot be null here, because getOperation has just read the same entry from it.
    out = LocalOperationMetadata(getOperationList()->operations[requestType], mMap, operation);
    return true;
}

bool ResourceMetadata::getDataTypeMetadata(LocalOperationMetadata& out) const {
    // Only the map is needed, so this works for a view without a node too.
    if (mMap == nullptr) {
        return false;
    }
    out = LocalOperationMetadata(LocalOperationMetadata::kUndefinedOperation, mMap, nullptr);
    return true;
}

bool ResourceMetadata::isPathParameter() const {
    const char* name = getName();
    return name != nullptr && name[0] == '{';
}

bool ResourceMetadata::parameterListContainsPathParameters(const ParameterList& parameters) const {
    // With a count of 0 any list passes. Values beyond the path parameters are not looked at.
    const std::uint8_t count = getPathParameterCount();
    if (parameters.getCount() < count) {
        return false;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        const Value* value = parameters.getValue(i);
        if (value == nullptr || value->getType() != INT32) {
            return false;
        }
    }
    return true;
}

bool ResourceMetadata::getPathParameters(
    std::uint8_t& count, const metadata::Parameter* parameters[kMaxPathParameters]) const {
    // On failure count stays 0 and parameters is left untouched, because it is filled only after
    // the whole walk has succeeded.
    count = 0;
    if (mNode == nullptr || mMap == nullptr) {
        return false;
    }
    if (getPathParameterCount() == 0) {
        return true;
    }
    // Collected bottom-up, then reversed; parent chains are loop-free in an accepted blob.
    const metadata::Parameter* reversed[kMaxPathParameters];
    std::uint8_t found = 0;
    // The walk ends at the first node that counts no path parameters, which relies on a node's
    // count including those of its parents. Nodes without a parameter of their own are passed
    // over.
    for (const metadata::Path* node = mNode;
         node != nullptr && node->getPathParameterCount() != 0;) {
        if (node->pathParameterId != kNone) {
            const metadata::Parameter* parameter = mMap->getParameterById(node->pathParameterId);
            if (parameter == nullptr || found == kMaxPathParameters) {
                return false;
            }
            reversed[found++] = parameter;
        }
        if (node->parentId == kNone) {
            break;
        }
        node = mMap->getResourceById(node->parentId);
        if (node == nullptr) {
            return false;
        }
    }
    for (std::uint8_t i = 0; i < found; ++i) {
        // For a path like a/{x}/b/{y} the walk found y, then x; with found = 2, parameters[0]
        // takes reversed[1], which is x.
        parameters[i] = reversed[found - 1 - i];
    }
    count = found;
    return true;
}

}  // namespace lattice
