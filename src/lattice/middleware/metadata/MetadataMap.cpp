/*
 * Reads a compiled metadata blob in place, handing out typed pointers into it instead of copies,
 * so the blob must outlive the map. The constructor checks marker, size and checksum, then
 * checkStructure and checkResourceTree go through areas, ids and links; only after that does
 * mResult become kOk. Lookups obtain the header through getHeader, which is null until then, so a
 * rejected blob answers with null, zero or false. Because the contents were checked once, the
 * lookups test just the id they are given.
 */
#include "lattice/middleware/metadata/MetadataMap.h"

#include <cstring>
#include <vector>

#include "platform/ltport/LtPort.h"

namespace lattice {

using metadata::kNone;

// The running value goes in and comes out unchanged in form, so data can be summed in pieces by
// passing the result for one piece as crc for the next.
std::uint32_t crc32(const void* data, std::uint32_t length, std::uint32_t crc) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; i < length; ++i) {
        crc = crc32Add(crc, bytes[i]);
    }
    return crc;
}

namespace {

// Exclusive limit; it also keeps the size well inside the 32 bits that the checksum call casts it
// to.
constexpr std::size_t kMaxBlobSize = 16u * 1024 * 1024;

}  // namespace

MetadataMap::MetadataMap(const std::uint32_t* blob, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob);
    if (bytes == nullptr) {
        return;
    }
    // Records are read by casting addresses inside the blob, so its start must be aligned to 4.
    // The size test comes before the first read of the header.
    if (reinterpret_cast<std::uintptr_t>(bytes) % 4 != 0 || size < metadata::kHeaderSize ||
        size % 4 != 0 || size >= kMaxBlobSize) {
        return;
    }
    // Tested before the other header fields, because their meaning depends on the format. Only
    // this failure sets a result of its own.
    if (std::memcmp(bytes, "LTR1", 4) != 0) {
        mResult = kVersionNotSupported;
        return;
    }
    const auto* header = reinterpret_cast<const metadata::Header*>(bytes);
    // Must match exactly: a blob that was cut short or has bytes appended is refused.
    if (header->size != size) {
        return;
    }
    // The first 12 bytes stay outside the sum; a blob of 100 bytes is summed over its last 88.
    if (crc32(bytes + 12, static_cast<std::uint32_t>(size - 12)) != header->crc) {
        return;
    }
    // Set before the structure check, since at() and the bounds test read these members. They are
    // reset if the check fails.
    mBlob = bytes;
    mSize = size;
    if (!checkStructure()) {
        mBlob = nullptr;
        mSize = 0;
        return;
    }
    mResult = kOk;
}

Result MetadataMap::isValid() const { return mResult; }

const metadata::Header* MetadataMap::getHeader() const {
    // The gate for the lookups: with any result but kOk there is no header, and so no offset to
    // follow.
    return mResult == kOk ? at<metadata::Header>(0) : nullptr;
}

std::uint32_t MetadataMap::getHash() const {
    const metadata::Header* header = getHeader();
    // The stored checksum serves as the hash, so nothing is computed here; 0 stands for an invalid
    // map.
    return header != nullptr ? header->crc : 0;
}

std::uint16_t MetadataMap::getResourceCount() const {
    const metadata::Header* header = getHeader();
    return header != nullptr ? header->resourceCount : 0;
}

std::uint16_t MetadataMap::getResourceGroupCount() const {
    const metadata::Header* header = getHeader();
    return header != nullptr ? header->resourceGroupCount : 0;
}

std::uint16_t MetadataMap::getDataTypeGroupCount() const {
    const metadata::Header* header = getHeader();
    return header != nullptr ? header->dataTypeGroupCount : 0;
}

std::uint16_t MetadataMap::getExecutionContextCount() const {
    const metadata::Header* header = getHeader();
    return header != nullptr ? header->executionContextCount : 0;
}

std::uint16_t MetadataMap::getMountPointCount() const {
    const metadata::Header* header = getHeader();
    return header != nullptr ? header->mountPointCount : 0;
}

const char* MetadataMap::getString(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->stringAreaLength) {
        return nullptr;
    }
    // A string id is a byte offset into the string area, not a running number. The area is known
    // to end in a terminator, so reading from any valid id stops inside it.
    return at<char>(header->stringAreaOffset + id);
}

// Entry g of a group table is the index where group g starts, and entry g + 1 is where it ends.
// The last entry therefore only closes the group before it, and a group with equal start and end
// is empty and counts as absent.
bool MetadataMap::isGroupApi(std::uint32_t groupOffset, std::uint16_t groupCount,
                             std::uint8_t apiId) const {
    if (static_cast<std::uint32_t>(apiId) + 1 >= groupCount) {
        return false;
    }
    return group(groupOffset)[apiId] != group(groupOffset)[apiId + 1];
}

// Splits an id into group (high byte) and position (low byte). With the table {0, 3, 10}, id
// 0x0102 is position 2 of group 1, which starts at 3, so the index is 5; id 0x0107 fails because
// that group has only 7 members.
bool MetadataMap::groupedIndex(std::uint32_t groupOffset, std::uint16_t groupCount,
                               std::uint16_t id, std::uint16_t& index) const {
    const std::uint32_t api = id >> 8;
    const std::uint32_t local = id & 0xFF;
    if (id == kNone || api + 1 >= groupCount) {
        return false;
    }
    const std::uint16_t start = group(groupOffset)[api];
    const std::uint16_t end = group(groupOffset)[api + 1];
    // Without the order test, a negative difference would become a huge unsigned length and any
    // position would pass.
    if (end < start || local >= static_cast<std::uint32_t>(end - start)) {
        return false;
    }
    index = static_cast<std::uint16_t>(start + local);
    return true;
}

bool MetadataMap::hasResourceApiId(std::uint8_t apiId) const {
    const metadata::Header* header = getHeader();
    return header != nullptr &&
           isGroupApi(header->resourceGroupOffset, header->resourceGroupCount, apiId);
}

bool MetadataMap::hasDataTypeApiId(std::uint8_t apiId) const {
    const metadata::Header* header = getHeader();
    return header != nullptr &&
           isGroupApi(header->dataTypeGroupOffset, header->dataTypeGroupCount, apiId);
}

const metadata::DataType* MetadataMap::getDataType(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    std::uint16_t index = 0;
    if (header == nullptr ||
        !groupedIndex(header->dataTypeGroupOffset, header->dataTypeGroupCount, id, index)) {
        return nullptr;
    }
    // No test against the record count is needed: checkStructure made sure that no group ends
    // beyond it.
    return at<metadata::DataType>(header->dataTypeOffset) + index;
}

// The reverse of groupedIndex: from a table position back to the id.
const metadata::DataType* MetadataMap::getDataTypeByIndex(std::uint16_t index,
                                                          std::uint16_t& id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || index >= header->dataTypeCount) {
        return nullptr;
    }
    const std::uint16_t* groups = group(header->dataTypeGroupOffset);
    for (std::uint32_t g = 0; g + 1 < header->dataTypeGroupCount; ++g) {
        // The first group that ends past the index holds it, which also skips empty groups. With
        // {0, 3, 3, 10}, index 4 lies in group 2 at position 1, so the id is 2 * 256 + 1 = 513.
        if (groups[g + 1] > index) {
            // An index before the first group's start belongs to none, and a position above 255
            // does not fit the low byte of an id.
            if (index < groups[g] || index - groups[g] > 0xFF) {
                return nullptr;
            }
            id = static_cast<std::uint16_t>(g * 256 + (index - groups[g]));
            return at<metadata::DataType>(header->dataTypeOffset) + index;
        }
    }
    return nullptr;
}

const metadata::DataType* MetadataMap::getDataTypeByName(const char* name,
                                                         std::uint16_t& id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || name == nullptr) {
        return nullptr;
    }
    // A linear search in table order over named types only, so the first of several equal names
    // wins. id is written only on a match.
    for (std::uint16_t index = 0; index < header->dataTypeCount; ++index) {
        std::uint16_t candidate = 0;
        const metadata::DataType* type = getDataTypeByIndex(index, candidate);
        if (type != nullptr && type->kind == metadata::KIND_NAMED &&
            equalsNoCase(getString(type->getNameId()), name)) {
            id = candidate;
            return type;
        }
    }
    return nullptr;
}

const metadata::Property* MetadataMap::getProperty(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->propertyCount) {
        return nullptr;
    }
    return at<metadata::Property>(header->propertyOffset) + id;
}

const std::uint16_t* MetadataMap::getPropertyList(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->propertyListEntryCount) {
        return nullptr;
    }
    // The id is the position of a list's first entry, as the lists lie one after another in a
    // single area. The caller reads on until kNone.
    return at<std::uint16_t>(header->propertyListOffset) + id;
}

// One range of ids covers two tables: ids below the compact entry count point into the compact
// area, the rest into the full items. With 10 compact entries, id 12 is full item 2. An unknown id
// gives the default list.
metadata::EnumerationItemList MetadataMap::getEnumerationItemList(std::uint16_t id) const {
    metadata::EnumerationItemList list;
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone) {
        return list;
    }
    const std::uint16_t compactCount = header->compactEnumerationEntryCount;
    // Every area ends with a terminator (checked on construction), so the counts stay inside.
    if (id < compactCount) {
        const std::uint16_t* first = at<std::uint16_t>(header->compactEnumerationListOffset) + id;
        std::uint32_t count = 0;
        while (first[count] != kNone) {
            ++count;
        }
        // The low bit tells the form and the bits above it hold the count: three items give 7 for
        // a compact list and 6 for a full one.
        list.word = count * 2 + 1;
        list.first = first;
    } else if (id - compactCount < header->enumerationItemCount) {
        const metadata::EnumerationItem* first =
            at<metadata::EnumerationItem>(header->enumerationItemOffset) + (id - compactCount);
        std::uint32_t count = 0;
        while (first[count].nameId != kNone) {
            ++count;
        }
        list.word = count * 2;
        list.first = first;
    }
    return list;
}

const metadata::Parameter* MetadataMap::getParameterById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->parameterCount) {
        return nullptr;
    }
    return at<metadata::Parameter>(header->parameterOffset) + id;
}

const std::uint16_t* MetadataMap::getParameterListById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->parameterListEntryCount) {
        return nullptr;
    }
    // Works like a property list: the position of the first entry, read on until kNone.
    return at<std::uint16_t>(header->parameterListOffset) + id;
}

const metadata::Response* MetadataMap::getResponseById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->responseCount) {
        return nullptr;
    }
    return at<metadata::Response>(header->responseOffset) + id;
}

const std::uint16_t* MetadataMap::getResponseListById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->responseListEntryCount) {
        return nullptr;
    }
    return at<std::uint16_t>(header->responseListOffset) + id;
}

const metadata::Operation* MetadataMap::getOperationById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->operationCount) {
        return nullptr;
    }
    return at<metadata::Operation>(header->operationOffset) + id;
}

const metadata::OperationList* MetadataMap::getOperationListById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id == kNone || id >= header->operationListCount) {
        return nullptr;
    }
    return at<metadata::OperationList>(header->operationListOffset) + id;
}

const metadata::SecurityTag* MetadataMap::getSecurityTagById(std::uint8_t id) const {
    const metadata::Header* header = getHeader();
    // Tag ids are 8 bits wide and have their own marker for none, separate from kNone.
    if (header == nullptr || id == metadata::kNoSecurityTag || id >= header->securityTagCount) {
        return nullptr;
    }
    return at<metadata::SecurityTag>(header->securityTagOffset) + id;
}

const metadata::ExecutionContext* MetadataMap::getExecutionContextById(std::uint16_t id) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || id >= header->executionContextCount) {
        return nullptr;
    }
    return at<metadata::ExecutionContext>(header->executionContextOffset) + id;
}

std::uint32_t MetadataMap::countNumberOfStrings() const {
    const metadata::Header* header = getHeader();
    if (header == nullptr) {
        return 0;
    }
    const char* area = at<char>(header->stringAreaOffset);
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < header->stringAreaLength; ++i) {
        // Counts terminators, so an empty string counts as one too.
        count += area[i] == '\0' ? 1 : 0;
    }
    return count;
}

bool MetadataMap::getResourceIndex(std::uint16_t nodeId, std::uint16_t& index) const {
    const metadata::Header* header = getHeader();
    return header != nullptr &&
           groupedIndex(header->resourceGroupOffset, header->resourceGroupCount, nodeId, index);
}

const metadata::Path* MetadataMap::getResourceById(std::uint16_t nodeId) const {
    std::uint16_t index = 0;
    if (!getResourceIndex(nodeId, index)) {
        return nullptr;
    }
    // The header cannot be null here, because getResourceIndex succeeds only on a valid map.
    return at<metadata::Path>(getHeader()->resourceOffset) + index;
}

const metadata::Path* MetadataMap::getResourceByIndex(std::uint16_t index,
                                                      std::uint16_t& nodeId) const {
    const metadata::Header* header = getHeader();
    if (header == nullptr || index >= header->resourceCount) {
        return nullptr;
    }
    const std::uint16_t* groups = group(header->resourceGroupOffset);
    for (std::uint32_t g = 0; g + 1 < header->resourceGroupCount; ++g) {
        // The same search as in getDataTypeByIndex, over the resource groups.
        if (groups[g + 1] > index) {
            if (index < groups[g] || index - groups[g] > 0xFF) {
                return nullptr;
            }
            nodeId = static_cast<std::uint16_t>(g * 256 + (index - groups[g]));
            return at<metadata::Path>(header->resourceOffset) + index;
        }
    }
    return nullptr;
}

// Checks run on a blob whose CRC matched; mResult is not yet 200, so this reads the header
// directly rather than through the accessors.
bool MetadataMap::checkStructure() const {
    // The order of the checks matters: first every area must lie inside the blob, then lists must
    // end and groups be in order, and only then are single records read.
    const auto& h = *at<metadata::Header>(0);
    auto fits = [this](std::uint32_t offset, std::uint32_t count, std::uint32_t recordSize) {
        if (count == 0) {
            // An empty area is never read, so its offset may be anything.
            return true;
        }
        // Offsets must be even for the 16-bit fields. The sum is made in 64 bits: offset
        // 0xFFFFFFF0 plus 16 records of 2 bytes would wrap to 16 in 32 bits and seem to fit.
        return offset >= metadata::kHeaderSize && offset % 2 == 0 &&
               static_cast<std::uint64_t>(offset) + std::uint64_t{count} * recordSize <= mSize;
    };
    // The record sizes must agree with the structs that at() casts to; if a record changes, its
    // number here has to change with it.
    if (!fits(h.stringAreaOffset, h.stringAreaLength, 1) ||
        !fits(h.executionContextOffset, h.executionContextCount, 12) ||
        !fits(h.securityTagOffset, h.securityTagCount, 2) ||
        !fits(h.propertyOffset, h.propertyCount, 6) ||
        !fits(h.propertyListOffset, h.propertyListEntryCount, 2) ||
        !fits(h.compactEnumerationListOffset, h.compactEnumerationEntryCount, 2) ||
        !fits(h.enumerationItemOffset, h.enumerationItemCount, 8) ||
        !fits(h.dataTypeOffset, h.dataTypeCount, 6) ||
        !fits(h.dataTypeGroupOffset, h.dataTypeGroupCount, 2) ||
        !fits(h.parameterOffset, h.parameterCount, 6) ||
        !fits(h.parameterListOffset, h.parameterListEntryCount, 2) ||
        !fits(h.responseOffset, h.responseCount, 4) ||
        !fits(h.responseListOffset, h.responseListEntryCount, 2) ||
        !fits(h.operationOffset, h.operationCount, 12) ||
        !fits(h.operationListOffset, h.operationListCount, 12) ||
        !fits(h.resourceOffset, h.resourceCount, 14) ||
        !fits(h.resourceGroupOffset, h.resourceGroupCount, 2)) {
        return false;
    }

    // Every string id below the area length must reach a terminator inside the area.
    if (h.stringAreaLength > 0 && at<char>(h.stringAreaOffset)[h.stringAreaLength - 1] != '\0') {
        return false;
    }
    // It is enough that the very last entry of an area is kNone: a scan that starts anywhere in
    // the area then stops at the latest there.
    auto listTerminated = [this](std::uint32_t offset, std::uint16_t count) {
        return count == 0 || at<std::uint16_t>(offset)[count - 1] == kNone;
    };
    if (!listTerminated(h.propertyListOffset, h.propertyListEntryCount) ||
        !listTerminated(h.compactEnumerationListOffset, h.compactEnumerationEntryCount) ||
        !listTerminated(h.parameterListOffset, h.parameterListEntryCount) ||
        !listTerminated(h.responseListOffset, h.responseListEntryCount)) {
        return false;
    }
    // Full items end with an entry whose nameId is kNone, which is what the count in
    // getEnumerationItemList relies on.
    if (h.enumerationItemCount > 0 &&
        at<metadata::EnumerationItem>(h.enumerationItemOffset)[h.enumerationItemCount - 1].nameId !=
            kNone) {
        return false;
    }
    // Starts may repeat, for empty groups, but must not fall or pass the record count. This is
    // what lets an index from groupedIndex be used without another test.
    auto groupsSound = [this](std::uint32_t offset, std::uint16_t count, std::uint16_t total) {
        const std::uint16_t* groups = at<std::uint16_t>(offset);
        for (std::uint32_t g = 0; g < count; ++g) {
            if (groups[g] > total || (g > 0 && groups[g] < groups[g - 1])) {
                return false;
            }
        }
        return true;
    };
    if (!groupsSound(h.dataTypeGroupOffset, h.dataTypeGroupCount, h.dataTypeCount) ||
        !groupsSound(h.resourceGroupOffset, h.resourceGroupCount, h.resourceCount)) {
        return false;
    }

    // kNone is accepted as an absent name here, just as an absent id is in the helper below.
    auto string = [&h](std::uint16_t id) { return id == kNone || id < h.stringAreaLength; };
    auto below = [](std::uint16_t id, std::uint16_t count) { return id == kNone || id < count; };
    auto entriesBelow = [this](std::uint32_t offset, std::uint16_t count, std::uint16_t limit) {
        const std::uint16_t* entries = at<std::uint16_t>(offset);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Terminators also occur in the middle of an area, between lists, so kNone is skipped
            // rather than refused.
            if (entries[i] != kNone && entries[i] >= limit) {
                return false;
            }
        }
        return true;
    };

    for (std::uint32_t i = 0; i < h.executionContextCount; ++i) {
        if (!string(at<metadata::ExecutionContext>(h.executionContextOffset)[i].name)) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < h.securityTagCount; ++i) {
        if (!string(at<metadata::SecurityTag>(h.securityTagOffset)[i].nameId)) {
            return false;
        }
    }
    // Data type ids are not checked here: they may name types of other mounted blobs, and
    // every lookup of one is range-checked.
    for (std::uint32_t i = 0; i < h.propertyCount; ++i) {
        if (!string(at<metadata::Property>(h.propertyOffset)[i].nameId)) {
            return false;
        }
    }
    // Each list area is measured against the table its entries point into; compact enumeration
    // entries are string ids, so their limit is the length of the string area.
    if (!entriesBelow(h.propertyListOffset, h.propertyListEntryCount, h.propertyCount) ||
        !entriesBelow(h.compactEnumerationListOffset, h.compactEnumerationEntryCount,
                      h.stringAreaLength) ||
        !entriesBelow(h.parameterListOffset, h.parameterListEntryCount, h.parameterCount) ||
        !entriesBelow(h.responseListOffset, h.responseListEntryCount, h.responseCount)) {
        return false;
    }
    for (std::uint32_t i = 0; i < h.enumerationItemCount; ++i) {
        if (!string(at<metadata::EnumerationItem>(h.enumerationItemOffset)[i].nameId)) {
            return false;
        }
    }
    // Full items are numbered after the compact entries, as in getEnumerationItemList: 10 compact
    // entries and 5 full items allow ids 0 to 14.
    const std::uint32_t enumerationLists =
        std::uint32_t{h.compactEnumerationEntryCount} + h.enumerationItemCount;
    for (std::uint32_t i = 0; i < h.dataTypeCount; ++i) {
        const metadata::DataType& type = at<metadata::DataType>(h.dataTypeOffset)[i];
        // The kind decides what a type record's fields mean, so an id is tested only for the kind
        // that has it.
        switch (type.kind) {
            case metadata::KIND_NAMED:
                if (!string(type.getNameId())) return false;
                break;
            case metadata::KIND_STRUCTURE:
                if (!below(type.getPropertyListId(), h.propertyListEntryCount)) return false;
                break;
            case metadata::KIND_ENUMERATION:
                if (type.getEnumerationListId() != kNone &&
                    type.getEnumerationListId() >= enumerationLists) {
                    return false;
                }
                break;
            default:
                break;
        }
    }
    for (std::uint32_t i = 0; i < h.parameterCount; ++i) {
        if (!string(at<metadata::Parameter>(h.parameterOffset)[i].nameId)) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < h.responseCount; ++i) {
        const metadata::Response& response = at<metadata::Response>(h.responseOffset)[i];
        // Only a notification's record is read as holding a parameter list id.
        if (response.isNotification() &&
            !below(response.getNotificationParameterListId(), h.parameterListEntryCount)) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < h.operationCount; ++i) {
        const metadata::Operation& operation = at<metadata::Operation>(h.operationOffset)[i];
        if (!below(operation.parameterListId, h.parameterListEntryCount) ||
            !below(operation.responseListId, h.responseListEntryCount)) {
            return false;
        }
    }
    for (std::uint32_t i = 0; i < h.operationListCount; ++i) {
        // Each slot of the record is tested; a slot may be kNone when there is no such operation.
        for (std::uint16_t id : at<metadata::OperationList>(h.operationListOffset)[i].operations) {
            if (!below(id, h.operationCount)) {
                return false;
            }
        }
    }
    // Comes last, because it resolves ids through the group table and reads resource records, both
    // of which must have passed first.
    return checkResourceTree();
}

// Resource links must stay inside the blob and form a forest: path resolution follows child
// and sibling links, path building follows parent links, and neither may loop.
bool MetadataMap::checkResourceTree() const {
    const auto& h = *at<metadata::Header>(0);
    const std::uint32_t count = h.resourceCount;
    const metadata::Path* nodes = at<metadata::Path>(h.resourceOffset);
    // Wider than the 16-bit indexes, so it cannot be mistaken for a real one.
    constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
    // Turns a resource id into a table index. An absent link succeeds with kNoIndex; an id that no
    // group covers fails, which rejects the blob.
    auto resolve = [this, &h](std::uint16_t id, std::uint32_t& index) {
        index = kNoIndex;
        if (id == kNone) {
            return true;
        }
        std::uint16_t position = 0;
        if (!groupedIndex(h.resourceGroupOffset, h.resourceGroupCount, id, position)) {
            return false;
        }
        index = position;
        return true;
    };

    std::vector<std::uint32_t> parent(count), child(count), sibling(count);
    std::vector<std::uint8_t> incoming(count, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const metadata::Path& node = nodes[i];
        if ((node.name != kNone && node.name >= h.stringAreaLength) ||
            (node.operationListId != kNone && node.operationListId >= h.operationListCount) ||
            (node.pathParameterId != kNone && node.pathParameterId >= h.parameterCount) ||
            !resolve(node.parentId, parent[i]) || !resolve(node.nextSiblingId, sibling[i])) {
            return false;
        }
        // Mount points and links keep kNoIndex, since firstChildId is not followed for them. For a
        // mount point the mount index is checked instead.
        child[i] = kNoIndex;
        if (node.isMountPoint()) {
            if (node.getMountIndex() >= h.mountPointCount) {
                return false;
            }
        } else if (!node.isLink() && !resolve(node.firstChildId, child[i])) {
            return false;
        }
        // A link's target is looked up through the whole tree when it is followed.
        for (std::uint32_t next : {child[i], sibling[i]}) {
            // A node may be reached as child or sibling just once. If two nodes both name node 7
            // as next sibling, its count becomes 2 and the blob is refused. Parent links are not
            // counted here.
            if (next != kNoIndex && ++incoming[next] > 1) {
                return false;
            }
        }
    }

    // With at most one incoming link each, every node outside a cycle is reached from a node
    // without one.
    std::uint32_t visited = 0;
    // An explicit stack instead of recursion, so a long chain of siblings cannot exhaust the
    // thread's stack.
    std::vector<std::uint32_t> stack;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (incoming[i] != 0) {
            continue;
        }
        stack.push_back(i);
        while (!stack.empty()) {
            const std::uint32_t node = stack.back();
            stack.pop_back();
            ++visited;
            // No mark for visited nodes is needed: with one incoming link at most, a node is
            // pushed only once.
            for (std::uint32_t next : {child[node], sibling[node]}) {
                if (next != kNoIndex) {
                    stack.push_back(next);
                }
            }
        }
    }
    // Of five nodes where two point only at each other, the walk reaches three; the difference
    // shows the cycle.
    if (visited != count) {
        return false;
    }

    // Parent chains: 1 = on the chain being walked, 2 = known to end.
    std::vector<std::uint8_t> state(count, 0);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = 0; i < count; ++i) {
        chain.clear();
        std::uint32_t node = i;
        // The walk up ends at a node without a parent, at one settled by an earlier chain, or at
        // one of this same chain.
        while (node != kNoIndex && state[node] == 0) {
            state[node] = 1;
            chain.push_back(node);
            node = parent[node];
        }
        // Nodes of earlier chains are already 2, so meeting a 1 means that the chain has come back
        // to itself.
        if (node != kNoIndex && state[node] == 1) {
            return false;
        }
        for (std::uint32_t walked : chain) {
            // Settling the whole chain means no later walk climbs it again, so the work grows with
            // the number of nodes and not with the depth.
            state[walked] = 2;
        }
    }
    return true;
}

}  // namespace lattice

namespace lattice {

// Takes over the buffer whether or not the checks pass, so the caller must not free it. It has to
// come from the allocator that LtMemFree belongs to.
DynamicMetadataMap::DynamicMetadataMap(std::uint32_t* blob, std::size_t size)
    : MetadataMap(blob, size), mOwnedBlob(blob) {}

// The separate pointer is needed because the base class clears mBlob when the structure check
// fails; a rejected buffer is freed here all the same.
DynamicMetadataMap::~DynamicMetadataMap() { LtMemFree(mOwnedBlob); }

}  // namespace lattice
