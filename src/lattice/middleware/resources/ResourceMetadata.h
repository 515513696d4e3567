#pragma once

#include <cstdint>

#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/metadata/OperationMetadata.h"

namespace lattice {

class MetadataMap;
class ParameterList;

// Read-only view of one resource node of a mounted metadata map.
class ResourceMetadata {
public:
    // Most path parameters a node can count (three bits).
    static constexpr std::uint8_t kMaxPathParameters = 7;

    ResourceMetadata() = default;
    ResourceMetadata(std::uint16_t localResourceId, const MetadataMap* map,
                     const metadata::Path* node)
        : mLocalResourceId(localResourceId), mMap(map), mNode(node) {}

    std::uint16_t getLocalResourceId() const { return mLocalResourceId; }
    const MetadataMap* getMetadataMap() const { return mMap; }
    const metadata::Path* getMetadataDescriptor() const { return mNode; }
    const char* getName() const;
    std::uint16_t getParentId() const;
    std::uint16_t getNextSiblingId() const;
    std::uint16_t getFirstChildId() const;
    std::uint8_t getExecutionContextId() const;
    std::uint8_t getPathParameterCount() const;

    const metadata::OperationList* getOperationList() const;
    const metadata::Operation* getOperation(std::uint8_t requestType) const;
    bool getOperationMetadata(std::uint8_t requestType, LocalOperationMetadata& out) const;
    // An operation-less view, for data type lookups.
    bool getDataTypeMetadata(LocalOperationMetadata& out) const;

    bool isPathParameter() const;
    bool isThisOrAnyParentPathParameter() const { return getPathParameterCount() != 0; }
    bool parameterListContainsPathParameters(const ParameterList& parameters) const;
    // The path parameter declarations from the top of the node's map down to the node. Parents
    // are followed inside the node's own map, where the format places them.
    bool getPathParameters(std::uint8_t& count,
                           const metadata::Parameter* parameters[kMaxPathParameters]) const;

private:
    std::uint16_t mLocalResourceId = metadata::kNone;
    const MetadataMap* mMap = nullptr;
    const metadata::Path* mNode = nullptr;
};

}  // namespace lattice
