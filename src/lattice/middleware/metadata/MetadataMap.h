#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice {

// A read-only view of one compiled metadata blob; it neither copies nor frees the blob, which
// must outlive it. The blob is checked once, when the view is made: besides magic, size and
// CRC, every table must lie inside the blob, every list area and the string area must be
// terminated, and every id that names an entry of the same blob must be in range, so that
// lookups on an accepted blob never read outside it. Lookups answer null for a missing item.
class MetadataMap : public IDataTypeMetadata {
public:
    MetadataMap(const std::uint32_t* blob, std::size_t size);
    MetadataMap(const MetadataMap&) = delete;
    MetadataMap& operator=(const MetadataMap&) = delete;
    ~MetadataMap() override = default;

    // 200 accepted, 505 wrong magic, 400 absent or rejected.
    Result isValid() const;

    const char* getString(std::uint16_t id) const override;
    const metadata::DataType* getDataType(std::uint16_t id) const override;
    const metadata::Property* getProperty(std::uint16_t id) const override;
    const std::uint16_t* getPropertyList(std::uint16_t id) const override;
    metadata::EnumerationItemList getEnumerationItemList(std::uint16_t id) const override;

    const metadata::DataType* getDataTypeByIndex(std::uint16_t index, std::uint16_t& id) const;
    const metadata::DataType* getDataTypeByName(const char* name, std::uint16_t& id) const;
    const metadata::Parameter* getParameterById(std::uint16_t id) const;
    const std::uint16_t* getParameterListById(std::uint16_t id) const;
    const metadata::Response* getResponseById(std::uint16_t id) const;
    const std::uint16_t* getResponseListById(std::uint16_t id) const;
    const metadata::Operation* getOperationById(std::uint16_t id) const;
    const metadata::OperationList* getOperationListById(std::uint16_t id) const;
    const metadata::SecurityTag* getSecurityTagById(std::uint8_t id) const;
    const metadata::ExecutionContext* getExecutionContextById(std::uint16_t id) const;
    std::uint32_t countNumberOfStrings() const;

    // Resource nodes: by node id (API id x 256 + index within the API) or by table position.
    const metadata::Path* getResourceById(std::uint16_t nodeId) const;
    const metadata::Path* getResourceByIndex(std::uint16_t index, std::uint16_t& nodeId) const;
    // Table position of a node id; false when the blob has no such node.
    bool getResourceIndex(std::uint16_t nodeId, std::uint16_t& index) const;
    // True when the group table has entries apiId and apiId + 1 and they differ.
    bool hasResourceApiId(std::uint8_t apiId) const;
    bool hasDataTypeApiId(std::uint8_t apiId) const;

    // Null unless the map is valid.
    const metadata::Header* getHeader() const;
    std::uint32_t getHash() const;
    std::uint16_t getResourceCount() const;
    std::uint16_t getResourceGroupCount() const;
    std::uint16_t getDataTypeGroupCount() const;
    std::uint16_t getExecutionContextCount() const;
    std::uint16_t getMountPointCount() const;
    const std::uint8_t* getBlob() const { return mBlob; }
    std::size_t getSize() const { return mSize; }

private:
    template <typename T>
    const T* at(std::uint32_t offset) const {
        return reinterpret_cast<const T*>(mBlob + offset);
    }
    const std::uint16_t* group(std::uint32_t offset) const { return at<std::uint16_t>(offset); }
    bool isGroupApi(std::uint32_t groupOffset, std::uint16_t groupCount, std::uint8_t apiId) const;
    // Table position of an API-grouped id, or false.
    bool groupedIndex(std::uint32_t groupOffset, std::uint16_t groupCount, std::uint16_t id,
                      std::uint16_t& index) const;
    bool checkStructure() const;
    bool checkResourceTree() const;

    const std::uint8_t* mBlob = nullptr;
    std::size_t mSize = 0;
    Result mResult = kBadRequest;
};

// A metadata view that owns its blob, allocated with the platform allocator.
class DynamicMetadataMap : public MetadataMap {
public:
    // Takes the blob over even when it is rejected.
    DynamicMetadataMap(std::uint32_t* blob, std::size_t size);
    ~DynamicMetadataMap() override;

private:
    std::uint32_t* mOwnedBlob;
};

}  // namespace lattice
