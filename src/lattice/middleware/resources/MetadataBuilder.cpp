/*
 * Collects the records of a metadata map in one growable array per record kind; finish then copies
 * them into a single block with a checksum. Each add appends to its array and answers a 16-bit id:
 * the array position, except that resources and added data types carry the API id in the high byte
 * and a local index in the low byte. Records refer to each other by these ids, so an item has to
 * be added before whatever names it. Failure is sticky: the first failed add sets mFailed, later
 * appends are refused and finish gives null, so a caller may chain adds and check only the final
 * result.
 */
#include "lattice/middleware/resources/MetadataBuilder.h"

#include <cstring>
#include <vector>

#include "lattice/middleware/resources/ResourceTree.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

using metadata::kNone;

namespace {

// With at most 0xFFFF entries the highest position is 0xFFFE, so no valid position can equal kNone
// (0xFFFF).
constexpr std::size_t kMaxEntries = 0xFFFF;
// Resource and data type ids keep their index in the low byte, which has room for 0 to 255.
constexpr std::size_t kMaxPerApi = 256;

// Integer division drops the remainder: 9 with multiple 8 gives 16 / 8 * 8 = 16, 16 gives 23 / 8 *
// 8 = 16, and 0 stays 0. The multiple must not be zero.
std::size_t roundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// Copying is deleted in the class, so a block has one owner and is released once.
MetadataBuilder::Storage::~Storage() { LtMemFree(mData); }

// Grows by filling a new block and swapping it in. Members change only after the allocation has
// succeeded, so a failure leaves the storage as it was. Growth moves the data: pointers from
// data() hold only until the next append, and records must not point into this storage, because
// the old block is released before they are copied.
bool MetadataBuilder::Storage::append(const void* records, std::size_t count) {
    if (mCount + count > kMaxEntries) {
        return false;
    }
    if (mCount + count > mCapacity) {
        // Capacity grows to the next multiple of mGrowth, not by doubling: with growth 8, a ninth
        // record makes room for 16. A long list gets all its room in one step.
        const std::size_t capacity = roundUp(mCount + count, mGrowth);
        auto* data = static_cast<std::uint8_t*>(LtMemAlloc(capacity * mRecordSize));
        if (data == nullptr) {
            return false;
        }
        // mData is still null before the first allocation, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (mCount > 0) {
            std::memcpy(data, mData, mCount * mRecordSize);
        }
        LtMemFree(mData);
        mData = data;
        mCapacity = capacity;
    }
    // Lets an empty list come in with a null pointer; the count then stays as it is.
    if (count > 0) {
        std::memcpy(mData + mCount * mRecordSize, records, count * mRecordSize);
    }
    mCount += count;
    return true;
}

MetadataBuilder::MetadataBuilder(const internal::ResourceTree& tree)
    : MetadataBuilder(tree.getNextAvailableApiId()) {}

// The built-in scalar types go in first, whatever the API id, so that the record for type n sits
// at position n and a plain ValueType can serve as a data type id.
MetadataBuilder::MetadataBuilder(std::uint8_t apiId) : mApiId(apiId) {
    for (std::uint16_t type = 0; type < metadata::kBuiltinDataTypeCount; ++type) {
        // The last field has the packing used in addScalarDataType: quantity in the low byte, unit
        // in the high byte.
        const metadata::DataType builtin{metadata::KIND_SCALAR, 0, type, 0x000C};
        if (!mDataTypes.append(&builtin, 1)) {
            mFailed = true;
        }
    }
}

MetadataBuilder::~MetadataBuilder() = default;

// The id is the record count before the append. The record must have the size the storage was set
// up with, since only a raw pointer is passed. After a failure nothing more is stored and the
// answer is kNone, which may be passed on to further adds because finish refuses the whole build.
std::uint16_t MetadataBuilder::append(Storage& storage, const void* record) {
    const std::size_t position = storage.getCount();
    if (mFailed || !storage.append(record, 1)) {
        mFailed = true;
        return kNone;
    }
    return static_cast<std::uint16_t>(position);
}

// Lists lie back to back without a length; a kNone marks the end of each. With 3 entries present,
// adding ids 7 and 9 stores 7, 9, 0xFFFF at positions 3 to 5 and answers 3. The ids are copied as
// given, so a kNone among them would look like the end of the list.
std::uint16_t MetadataBuilder::appendList(Storage& storage, std::size_t count,
                                          const std::uint16_t* ids) {
    const std::size_t position = storage.getCount();
    const std::uint16_t terminator = kNone;
    // The null test has to come before append reads the pointer. If the ids fit but the terminator
    // does not, the ids stay stored, but mFailed keeps them from ever reaching a blob.
    if (mFailed || (count > 0 && ids == nullptr) || !storage.append(ids, count) ||
        !storage.append(&terminator, 1)) {
        mFailed = true;
        return kNone;
    }
    return static_cast<std::uint16_t>(position);
}

// The id is a byte offset, since this storage has one-byte records. The closing NUL is stored too,
// so after "abc" at 0 the next string starts at 4. Equal texts are not merged: each call stores
// its own copy.
std::uint16_t MetadataBuilder::addString(const char* text) {
    const std::size_t position = mStrings.getCount();
    // strlen needs a valid pointer, so null is treated as an empty text.
    if (text == nullptr) {
        text = "";
    }
    if (mFailed || !mStrings.append(text, std::strlen(text) + 1)) {
        mFailed = true;
        return kNone;
    }
    return static_cast<std::uint16_t>(position);
}

// Position of the first type that belongs to this API. The built-ins count as types of API 0, so a
// builder for API 0 numbers its own types after them, while any other API starts at local index 0
// behind them.
std::uint16_t MetadataBuilder::dataTypeStart() const {
    return mApiId >= 1 ? metadata::kBuiltinDataTypeCount : 0;
}

// Turns a position into an id. For API 2 the first added type sits right after the built-ins, so
// its local index is 0 and its id 2 * 256 + 0 = 512. For API 0 the id is the position itself, and
// the built-ins use up part of its 256 places.
std::uint16_t MetadataBuilder::appendDataType(const metadata::DataType& type) {
    const std::size_t local = mDataTypes.getCount() - dataTypeStart();
    // Local index 256 would carry into the high byte and read as a type of the next API. Setting
    // mFailed is enough to stop it, because append tests the flag before storing.
    if (local >= kMaxPerApi) {
        mFailed = true;
    }
    const std::uint16_t position = append(mDataTypes, &type);
    if (position == kNone) {
        return kNone;
    }
    return static_cast<std::uint16_t>(mApiId * 256 + (position - dataTypeStart()));
}

std::uint16_t MetadataBuilder::addScalarDataType(ValueType valueType, unit::Info unit) {
    // A built-in record already describes this type, so its position is the answer and no record
    // is added. A scalar with another unit gets a new record on each call.
    if (valueType <= STRING && unit == unit::kDefaultInfo) {
        return valueType;
    }
    // Quantity goes into the low byte and unit into the high byte: quantity 3 with unit 2 gives
    // 0x0203.
    const metadata::DataType type{metadata::KIND_SCALAR, 0,
                                  static_cast<std::uint16_t>(valueType & 0xFF),
                                  static_cast<std::uint16_t>(unit.quantity | (unit.unit << 8))};
    return appendDataType(type);
}

// What the last two fields of a data type record mean depends on its kind: name and target here,
// element type for an array, property list for a structure, base type and item list for an
// enumeration. The ids are stored without a check that they exist.
std::uint16_t MetadataBuilder::addNamedDataType(std::uint16_t nameId,
                                                std::uint16_t targetDataTypeId) {
    return appendDataType(metadata::DataType{metadata::KIND_NAMED, 0, nameId, targetDataTypeId});
}

std::uint16_t MetadataBuilder::addArrayDataType(std::uint16_t elementDataTypeId) {
    return appendDataType(metadata::DataType{metadata::KIND_ARRAY, 0, elementDataTypeId, 0});
}

std::uint16_t MetadataBuilder::addStructureDataType(std::uint16_t propertyListId) {
    return appendDataType(metadata::DataType{metadata::KIND_STRUCTURE, 0, propertyListId, 0});
}

std::uint16_t MetadataBuilder::addEnumerationDataType(std::uint16_t baseDataTypeId,
                                                      std::uint16_t enumerationListId) {
    return appendDataType(
        metadata::DataType{metadata::KIND_ENUMERATION, 0, baseDataTypeId, enumerationListId});
}

std::uint16_t MetadataBuilder::addProperty(const metadata::Property& property) {
    return append(mProperties, &property);
}

std::uint16_t MetadataBuilder::addProperty(std::uint16_t nameId, std::uint16_t dataTypeId,
                                           bool required, bool inlineStorage) {
    const metadata::Property property{
        nameId, dataTypeId,
        static_cast<std::uint16_t>((required ? metadata::Property::kRequired : 0) |
                                   (inlineStorage ? metadata::Property::kInlineStorage : 0))};
    return append(mProperties, &property);
}

std::uint16_t MetadataBuilder::addPropertyList(std::size_t count,
                                               const std::uint16_t* propertyIds) {
    return appendList(mPropertyLists, count, propertyIds);
}

// Works like appendList, but the items are whole records, so the terminator must be a full record
// too, marked by kNone in its first field.
std::uint16_t MetadataBuilder::addEnumerationItemList(std::size_t count,
                                                      const metadata::EnumerationItem* items) {
    const std::size_t position = mEnumerationItems.getCount();
    const metadata::EnumerationItem terminator{kNone, 0, 0};
    if (mFailed || (count > 0 && items == nullptr) || !mEnumerationItems.append(items, count) ||
        !mEnumerationItems.append(&terminator, 1)) {
        mFailed = true;
        return kNone;
    }
    return static_cast<std::uint16_t>(position);
}

std::uint16_t MetadataBuilder::addParameter(const metadata::Parameter& parameter) {
    return append(mParameters, &parameter);
}

std::uint16_t MetadataBuilder::addParameter(std::uint16_t nameId, bool required,
                                            std::uint16_t dataTypeId) {
    const metadata::Parameter parameter{nameId, static_cast<std::uint8_t>(required ? 1 : 0), 0,
                                        dataTypeId};
    return append(mParameters, &parameter);
}

namespace {

// The slots that are not empty, in argument order.
template <std::size_t N>
std::size_t compact(const std::uint16_t (&slots)[N], std::uint16_t (&out)[N]) {
    // Only the first count elements of out are written: slots 5, kNone, 7 give 5, 7 and the answer
    // 2, and the rest of out stays unset and must not be read.
    std::size_t count = 0;
    for (std::uint16_t id : slots) {
        if (id != kNone) {
            out[count++] = id;
        }
    }
    return count;
}

}  // namespace

std::uint16_t MetadataBuilder::addParameterList(std::uint16_t p0, std::uint16_t p1,
                                                std::uint16_t p2, std::uint16_t p3,
                                                std::uint16_t p4, std::uint16_t p5,
                                                std::uint16_t p6, std::uint16_t p7) {
    const std::uint16_t slots[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
    std::uint16_t ids[8];
    const std::size_t count = compact(slots, ids);
    const std::uint16_t position = appendList(mParameterLists, count, ids);
    // appendList has run even without ids, so position would name a list holding just the
    // terminator; kNone says that there is no list.
    return count == 0 ? kNone : position;
}

// Unlike the slot form, this one does not filter out kNone, and count 0 answers the position of an
// empty list.
std::uint16_t MetadataBuilder::addParameterList(std::size_t count,
                                                const std::uint16_t* parameterIds) {
    return appendList(mParameterLists, count, parameterIds);
}

std::uint16_t MetadataBuilder::addResponse(const metadata::Response& response) {
    return append(mResponses, &response);
}

// Responses and notifications share one array and are told apart by the lowest bit of the first
// field. A result code is doubled and therefore even: code 5 is stored as 10.
std::uint16_t MetadataBuilder::addResponse(Result code, std::uint16_t dataTypeId) {
    const metadata::Response response{static_cast<std::uint16_t>(code * 2), dataTypeId};
    return append(mResponses, &response);
}

// The odd counterpart of addResponse: parameter list 5 is stored as 5 * 2 + 1 = 11. Doubling
// leaves 15 bits for the list id, so only positions below 0x8000 keep their full value.
std::uint16_t MetadataBuilder::addNotification(std::uint16_t dataTypeId,
                                               std::uint16_t parameterListId) {
    const metadata::Response response{static_cast<std::uint16_t>(parameterListId * 2 + 1),
                                      dataTypeId};
    return append(mResponses, &response);
}

std::uint16_t MetadataBuilder::addResponseList(std::uint16_t r0, std::uint16_t r1, std::uint16_t r2,
                                               std::uint16_t r3, std::uint16_t r4, std::uint16_t r5,
                                               std::uint16_t r6, std::uint16_t r7, std::uint16_t r8,
                                               std::uint16_t r9) {
    const std::uint16_t slots[10] = {r0, r1, r2, r3, r4, r5, r6, r7, r8, r9};
    std::uint16_t ids[10];
    const std::size_t count = compact(slots, ids);
    const std::uint16_t position = appendList(mResponseLists, count, ids);
    return count == 0 ? kNone : position;
}

std::uint16_t MetadataBuilder::addResponseList(std::size_t count,
                                               const std::uint16_t* responseIds) {
    return appendList(mResponseLists, count, responseIds);
}

std::uint16_t MetadataBuilder::addOperation(std::uint8_t requestType, std::uint16_t parameterListId,
                                            std::uint16_t responseListId,
                                            std::uint32_t securityMask) {
    const metadata::Operation operation{requestType,    0, parameterListId,
                                        responseListId, 0, securityMask};
    return append(mOperations, &operation);
}

// The place in the array is the only mark of which request an operation serves, so this order has
// to stay.
std::uint16_t MetadataBuilder::addOperationList(std::uint16_t get, std::uint16_t put,
                                                std::uint16_t post, std::uint16_t del,
                                                std::uint16_t subscribe,
                                                std::uint16_t unsubscribe) {
    const metadata::OperationList list{{get, put, post, del, subscribe, unsubscribe}};
    return append(mOperationLists, &list);
}

// No built-ins come before the resources, so the position is the local index: the third resource
// of API 2 gets 2 * 256 + 2 = 514. As with data types, a 257th entry would spill into the API byte
// and fails the build instead.
std::uint16_t MetadataBuilder::appendResource(const metadata::Path& path) {
    if (mResources.getCount() >= kMaxPerApi) {
        mFailed = true;
    }
    const std::uint16_t position = append(mResources, &path);
    return position == kNone ? kNone : static_cast<std::uint16_t>(mApiId * 256 + position);
}

// A parent of kNone is what makes this a root: finish skips such a resource when it links
// children. The context value is shifted by one to fit the flag layout of addResource.
std::uint16_t MetadataBuilder::addRoot() {
    const std::uint16_t name = addString("");
    return appendResource(metadata::Path{name, metadata::kNoExecutionContext << 1, 0, kNone, kNone,
                                         kNone, kNone, kNone});
}

std::uint16_t MetadataBuilder::addResource(std::uint16_t nameId, std::uint8_t executionContextId,
                                           std::uint16_t parentId, std::uint16_t operationListId,
                                           std::uint8_t pathParameterCount,
                                           std::uint16_t pathParameterId) {
    // Bits 1 to 4 hold the execution context and bits 5 to 7 the path parameter count: context 3
    // with 2 parameters gives 6 | 64 = 0x46. Contexts above 15 and counts above 7 do not fit and
    // lose their upper bits.
    const auto flags =
        static_cast<std::uint8_t>(((executionContextId * 2) & 0x1E) | (pathParameterCount << 5));
    return appendResource(
        metadata::Path{nameId, flags, 0, parentId, kNone, kNone, operationListId, pathParameterId});
}

// Resolves only ids with this builder's API id in the high byte and an index already in use. The
// pointer goes stale when another resource is added, as the array may move.
metadata::Path* MetadataBuilder::resourceByIdInBuilder(std::uint16_t id) {
    const std::size_t position = id & 0xFF;
    if ((id >> 8) != mApiId || position >= mResources.getCount()) {
        return nullptr;
    }
    return reinterpret_cast<metadata::Path*>(mResources.data()) + position;
}

// Links the resource tree, builds the group tables, gives each area an offset and then copies
// everything into one block. A failure on the way gives null.
std::unique_ptr<DynamicMetadataMap> MetadataBuilder::finish() {
    if (mFinished || mFailed) {
        return nullptr;
    }
    // Set before any work, because linking writes into the stored resources: a second run would
    // prepend children that are already chained and tie the chain into a loop. A call that fails
    // further down therefore cannot be repeated either.
    mFinished = true;

    // Children end up in reverse order of addition.
    const std::size_t resourceCount = mResources.getCount();
    for (std::size_t i = 0; i < resourceCount; ++i) {
        auto* resource = reinterpret_cast<metadata::Path*>(mResources.data()) + i;
        if (resource->parentId == kNone) {
            continue;
        }
        // All resources are stored by now, so parents and children may have been added in any
        // order. A parent id from another API or past the end stops the build.
        metadata::Path* parent = resourceByIdInBuilder(resource->parentId);
        if (parent == nullptr) {
            return nullptr;
        }
        // Prepending needs no search for the end of the chain. If root 256 has children 257 and
        // 258, the root ends up pointing to 258, 258 to 257, and 257 to kNone.
        resource->nextSiblingId = parent->firstChildId;
        parent->firstChildId = static_cast<std::uint16_t>(mApiId * 256 + i);
    }

    // Entries g and g + 1 bracket the records of API g, hence one entry per API from 0 to mApiId
    // plus a closing one. With B built-ins, API 2 gives data type groups 0, B, B, total and
    // resource groups 0, 0, 0, count: API 1 is empty and API 2 holds what was added.
    const std::size_t groupCount = std::size_t{mApiId} + 2;
    std::vector<std::uint16_t> dataTypeGroups(groupCount);
    std::vector<std::uint16_t> resourceGroups(groupCount);
    for (std::size_t g = 0; g + 1 < groupCount; ++g) {
        dataTypeGroups[g] = g == 0 ? 0 : metadata::kBuiltinDataTypeCount;
        resourceGroups[g] = 0;
    }
    dataTypeGroups[groupCount - 1] = static_cast<std::uint16_t>(mDataTypes.getCount());
    resourceGroups[groupCount - 1] = static_cast<std::uint16_t>(resourceCount);

    struct Area {
        std::uint32_t* offsetField;
        const void* data;
        std::size_t bytes;
    };
    metadata::Header header{};
    std::memcpy(header.magic, "LTR1", 4);
    std::size_t offset = metadata::kHeaderSize;
    // Writes the area's start into its header field and moves the offset past it. Rounding to 2
    // matters after the strings, whose length can be odd: an end at 101 puts the next area at 102.
    // An empty area gets an offset too, though it takes no room.
    auto place = [&offset](std::uint32_t& field, std::size_t bytes) {
        offset = roundUp(offset, 2);
        field = static_cast<std::uint32_t>(offset);
        offset += bytes;
    };
    auto pad4 = [&offset] { offset = roundUp(offset, 4); };

    place(header.stringAreaOffset, mStrings.getByteSize());
    pad4();
    place(header.executionContextOffset, mExecutionContexts.getByteSize());
    place(header.securityTagOffset, mSecurityTags.getByteSize());
    place(header.propertyOffset, mProperties.getByteSize());
    place(header.propertyListOffset, mPropertyLists.getByteSize());
    pad4();
    place(header.enumerationItemOffset, mEnumerationItems.getByteSize());
    place(header.dataTypeOffset, mDataTypes.getByteSize());
    place(header.dataTypeGroupOffset, groupCount * 2);
    place(header.parameterOffset, mParameters.getByteSize());
    place(header.parameterListOffset, mParameterLists.getByteSize());
    place(header.responseOffset, mResponses.getByteSize());
    place(header.responseListOffset, mResponseLists.getByteSize());
    // Operation records contain a 32-bit security mask, so their area starts on a multiple of 4,
    // and at 12 bytes each the following records keep that alignment.
    pad4();
    place(header.operationOffset, mOperations.getByteSize());
    place(header.operationListOffset, mOperationLists.getByteSize());
    place(header.resourceOffset, mResources.getByteSize());
    place(header.resourceGroupOffset, groupCount * 2);
    // Makes the total a whole number of 32-bit words, to match the type of the blob pointer.
    pad4();
    const std::size_t size = offset;

    header.size = static_cast<std::uint32_t>(size);
    // The casts lose nothing: Storage caps its count at 0xFFFF and groupCount is at most 257. The
    // string length is in bytes, and list entry counts include the terminators.
    header.stringAreaLength = static_cast<std::uint16_t>(mStrings.getCount());
    header.executionContextCount = static_cast<std::uint16_t>(mExecutionContexts.getCount());
    header.propertyCount = static_cast<std::uint16_t>(mProperties.getCount());
    header.propertyListEntryCount = static_cast<std::uint16_t>(mPropertyLists.getCount());
    header.enumerationItemCount = static_cast<std::uint16_t>(mEnumerationItems.getCount());
    header.dataTypeCount = static_cast<std::uint16_t>(mDataTypes.getCount());
    header.dataTypeGroupCount = static_cast<std::uint16_t>(groupCount);
    header.parameterCount = static_cast<std::uint16_t>(mParameters.getCount());
    header.parameterListEntryCount = static_cast<std::uint16_t>(mParameterLists.getCount());
    header.responseCount = static_cast<std::uint16_t>(mResponses.getCount());
    header.responseListEntryCount = static_cast<std::uint16_t>(mResponseLists.getCount());
    header.operationCount = static_cast<std::uint16_t>(mOperations.getCount());
    header.operationListCount = static_cast<std::uint16_t>(mOperationLists.getCount());
    header.securityTagCount = static_cast<std::uint16_t>(mSecurityTags.getCount());
    header.resourceCount = static_cast<std::uint16_t>(resourceCount);
    header.resourceGroupCount = static_cast<std::uint16_t>(groupCount);

    auto* blob = static_cast<std::uint32_t*>(LtMemAlloc(size));
    if (blob == nullptr) {
        return nullptr;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(blob);
    // Clears the gaps left by alignment, so that the same input gives the same bytes and checksum.
    std::memset(bytes, 0, size);
    // Each row reads its offset back from the header field that place filled. A new area needs
    // both a place call and a row here, or its bytes stay zero.
    const Area areas[] = {
        {&header.stringAreaOffset, mStrings.data(), mStrings.getByteSize()},
        {&header.executionContextOffset, mExecutionContexts.data(),
         mExecutionContexts.getByteSize()},
        {&header.securityTagOffset, mSecurityTags.data(), mSecurityTags.getByteSize()},
        {&header.propertyOffset, mProperties.data(), mProperties.getByteSize()},
        {&header.propertyListOffset, mPropertyLists.data(), mPropertyLists.getByteSize()},
        {&header.enumerationItemOffset, mEnumerationItems.data(), mEnumerationItems.getByteSize()},
        {&header.dataTypeOffset, mDataTypes.data(), mDataTypes.getByteSize()},
        {&header.dataTypeGroupOffset, dataTypeGroups.data(), groupCount * 2},
        {&header.parameterOffset, mParameters.data(), mParameters.getByteSize()},
        {&header.parameterListOffset, mParameterLists.data(), mParameterLists.getByteSize()},
        {&header.responseOffset, mResponses.data(), mResponses.getByteSize()},
        {&header.responseListOffset, mResponseLists.data(), mResponseLists.getByteSize()},
        {&header.operationOffset, mOperations.data(), mOperations.getByteSize()},
        {&header.operationListOffset, mOperationLists.data(), mOperationLists.getByteSize()},
        {&header.resourceOffset, mResources.data(), mResources.getByteSize()},
        {&header.resourceGroupOffset, resourceGroups.data(), groupCount * 2},
    };
    for (const Area& area : areas) {
        // A storage that was never filled has a null data pointer, which memcpy must not be given.
        if (area.bytes > 0) {
            std::memcpy(bytes + *area.offsetField, area.data, area.bytes);
        }
    }
    std::memcpy(bytes, &header, sizeof header);
    // Has to come last, since it covers the copied areas and the header from byte 12 on. The
    // checksum goes into bytes 8 to 11, outside the summed range, so storing it does not change
    // the result.
    const std::uint32_t crc = crc32(bytes + 12, static_cast<std::uint32_t>(size - 12));
    std::memcpy(bytes + 8, &crc, 4);
    return std::make_unique<DynamicMetadataMap>(blob, size);
}

}  // namespace lattice
