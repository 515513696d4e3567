#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/MetadataMapRecords.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/units/Unit.h"

namespace lattice {

namespace internal {
class ResourceTree;
}

// Assembles a compiled metadata blob for one API id at run time. Items are added bottom-up
// (strings and types, then parameters, responses, operations, operation lists, resources),
// each add answering the new item's id; finish lays the blob out once.
class MetadataBuilder {
public:
    // The next API id that no subtree mounted in tree uses (0 when all are taken).
    explicit MetadataBuilder(const internal::ResourceTree& tree);
    explicit MetadataBuilder(std::uint8_t apiId);
    ~MetadataBuilder();
    MetadataBuilder(const MetadataBuilder&) = delete;
    MetadataBuilder& operator=(const MetadataBuilder&) = delete;

    std::uint8_t getApiId() const { return mApiId; }

    std::uint16_t addString(const char* text);
    std::uint16_t addScalarDataType(ValueType valueType, unit::Info unit);
    std::uint16_t addNamedDataType(std::uint16_t nameId, std::uint16_t targetDataTypeId);
    std::uint16_t addArrayDataType(std::uint16_t elementDataTypeId);
    std::uint16_t addStructureDataType(std::uint16_t propertyListId);
    std::uint16_t addEnumerationDataType(std::uint16_t baseDataTypeId,
                                         std::uint16_t enumerationListId);
    std::uint16_t addProperty(const metadata::Property& property);
    std::uint16_t addProperty(std::uint16_t nameId, std::uint16_t dataTypeId, bool required,
                              bool inlineStorage);
    std::uint16_t addPropertyList(std::size_t count, const std::uint16_t* propertyIds);
    std::uint16_t addEnumerationItemList(std::size_t count, const metadata::EnumerationItem* items);
    std::uint16_t addParameter(const metadata::Parameter& parameter);
    std::uint16_t addParameter(std::uint16_t nameId, bool required, std::uint16_t dataTypeId);
    // Slots holding 0xFFFF are skipped; all empty gives 0xFFFF (a lone terminator is added).
    std::uint16_t addParameterList(
        std::uint16_t p0 = metadata::kNone, std::uint16_t p1 = metadata::kNone,
        std::uint16_t p2 = metadata::kNone, std::uint16_t p3 = metadata::kNone,
        std::uint16_t p4 = metadata::kNone, std::uint16_t p5 = metadata::kNone,
        std::uint16_t p6 = metadata::kNone, std::uint16_t p7 = metadata::kNone);
    std::uint16_t addParameterList(std::size_t count, const std::uint16_t* parameterIds);
    std::uint16_t addResponse(const metadata::Response& response);
    std::uint16_t addResponse(Result code, std::uint16_t dataTypeId);
    std::uint16_t addNotification(std::uint16_t dataTypeId, std::uint16_t parameterListId);
    std::uint16_t addResponseList(
        std::uint16_t r0 = metadata::kNone, std::uint16_t r1 = metadata::kNone,
        std::uint16_t r2 = metadata::kNone, std::uint16_t r3 = metadata::kNone,
        std::uint16_t r4 = metadata::kNone, std::uint16_t r5 = metadata::kNone,
        std::uint16_t r6 = metadata::kNone, std::uint16_t r7 = metadata::kNone,
        std::uint16_t r8 = metadata::kNone, std::uint16_t r9 = metadata::kNone);
    std::uint16_t addResponseList(std::size_t count, const std::uint16_t* responseIds);
    std::uint16_t addOperation(std::uint8_t requestType, std::uint16_t parameterListId,
                               std::uint16_t responseListId, std::uint32_t securityMask);
    std::uint16_t addOperationList(std::uint16_t get, std::uint16_t put, std::uint16_t post,
                                   std::uint16_t del, std::uint16_t subscribe,
                                   std::uint16_t unsubscribe);
    std::uint16_t addRoot();
    std::uint16_t addResource(std::uint16_t nameId, std::uint8_t executionContextId,
                              std::uint16_t parentId, std::uint16_t operationListId,
                              std::uint8_t pathParameterCount, std::uint16_t pathParameterId);

    // Builds the blob; call once. Null when an allocation failed or the blob would exceed the
    // format's 16-bit limits (then every add after the first failure answered 0xFFFF).
    std::unique_ptr<DynamicMetadataMap> finish();

    // A growable array from the platform allocator: record arrays grow 8 entries at a time.
    class Storage {
    public:
        Storage(std::size_t recordSize, std::size_t growth)
            : mRecordSize(recordSize), mGrowth(growth) {}
        ~Storage();
        Storage(const Storage&) = delete;
        Storage& operator=(const Storage&) = delete;
        // Appends count records; false (nothing appended) when out of memory or 16-bit room.
        bool append(const void* records, std::size_t count);
        std::size_t getCount() const { return mCount; }
        std::uint8_t* data() { return mData; }
        const std::uint8_t* data() const { return mData; }
        std::size_t getByteSize() const { return mCount * mRecordSize; }

    private:
        std::size_t mRecordSize;
        std::size_t mGrowth;
        std::size_t mCount = 0;
        std::size_t mCapacity = 0;
        std::uint8_t* mData = nullptr;
    };

private:
    std::uint16_t append(Storage& storage, const void* record);
    std::uint16_t appendList(Storage& storage, std::size_t count, const std::uint16_t* ids);
    std::uint16_t dataTypeStart() const;
    std::uint16_t appendDataType(const metadata::DataType& type);
    std::uint16_t appendResource(const metadata::Path& path);
    metadata::Path* resourceByIdInBuilder(std::uint16_t id);

    std::uint8_t mApiId;
    bool mFailed = false;
    bool mFinished = false;
    Storage mStrings{1, 64};
    Storage mExecutionContexts{12, 8};
    Storage mSecurityTags{2, 8};
    Storage mProperties{6, 8};
    Storage mPropertyLists{2, 8};
    Storage mEnumerationItems{8, 8};
    Storage mDataTypes{6, 8};
    Storage mParameters{6, 8};
    Storage mParameterLists{2, 8};
    Storage mResponses{4, 8};
    Storage mResponseLists{2, 8};
    Storage mOperations{12, 8};
    Storage mOperationLists{12, 8};
    Storage mResources{14, 8};
};

}  // namespace lattice
