/*
 * Holds a device's metadata in two forms: the records as they were delivered, and a compiled view
 * of data types, properties and lists that the middleware reads while coding values. Setting a
 * data type stores its record and compiles it at once, while sizes and alignments are worked out
 * later by doDataTypeCalculations. mMapMutex guards the maps and is taken anew by each small
 * method, so code that holds it must not call another method that locks. mFileMutex is separate
 * and covers the parsing of metadata from a buffer.
 */
#include "lattice/client/MetadataContainer.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "lattice/middleware/metadata/DataTypeLayout.h"
#include "lattice/middleware/metadata/LtMetadata.h"

namespace ltclient {

using lattice::metadata::DataType;
using lattice::metadata::EnumerationItem;
using lattice::metadata::EnumerationItemList;
using lattice::metadata::Property;

namespace {

// A layout word whose alignment bits hold 6 (alignment 7, which nothing has) is not calculated.
constexpr std::uint16_t kLayoutNotCalculated = 0x0030;
// The layout word holds sizes up to this many bytes.
constexpr std::uint32_t kMaxLayoutSize = 1023;

// Bits 3 to 5 hold the alignment less one. For the starting word 0x0030, (0x30 >> 3) & 7 is 6,
// which marks the layout as still open.
bool isLayoutCalculated(std::uint16_t word) { return ((word >> 3) & 0x07) != 6; }

// Packs a layout into 16 bits: two kept flag bits, the fixed-size bit, three bits of alignment
// less one, and the size from bit 6 up. Size 8, alignment 4, fixed, with kept bits 1 gives 1 + 4 +
// 24 + 512 = 541. The caller must check the size against kMaxLayoutSize first, since 1023 is the
// most that ten bits hold.
std::uint16_t layoutWord(std::uint16_t keptBits, std::uint32_t size, std::uint8_t alignment,
                         bool fixed) {
    return static_cast<std::uint16_t>((keptBits & 0x03) | (fixed ? 0x04 : 0) |
                                      (((alignment - 1u) & 0x07) << 3) | (size << 6));
}

}  // namespace

MetadataContainer::MetadataContainer(const std::string& serial, const std::string& hash)
    : mSerial(serial), mHash(hash), mStreamParser(nullptr, lattice::LtMetadata) {}

MetadataContainer::~MetadataContainer() {
    // mFileMutex is taken before mMapMutex, in line with deserializeFromBuffer, which holds the
    // first while records are stored under the second. Taking them the other way round could
    // deadlock.
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    std::lock_guard<std::mutex> lock(mMapMutex);
    mExecutionContexts.clear();
    mResources.clear();
    mOperations.clear();
    mResponses.clear();
    mParameters.clear();
    mDataTypes.clear();
    mSecurityTags.clear();
    mStrings.clear();
    mCompiledDataTypes.clear();
    mCompiledProperties.clear();
    mPropertyLists.clear();
    mEnumerationLists.clear();
}

// Expects the caller to hold mMapMutex. Locking here as well would block, since std::mutex cannot
// be taken twice by one thread.
void MetadataContainer::markModified() { mModified = true; }

bool MetadataContainer::isModified() const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mModified;
}

std::size_t MetadataContainer::getCompiledDataTypeCount() const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mCompiledDataTypes.size();
}

// Receiver callbacks.

void MetadataContainer::onMetadataValue(const LT_RES::ExecutionContextMetadata& value) {
    set(value);
}
void MetadataContainer::onMetadataValue(const LT_RES::ResourceMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::OperationMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::ResponseMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::ParameterMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::DataTypeMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::SecurityTagMetadata& value) { set(value); }
void MetadataContainer::onMetadataValue(const LT_RES::StringMetadata& value) { set(value); }

// The compiled view.

const char* MetadataContainer::getString(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mStrings.find(id);
    // An unknown id gives an empty text and not null, so callers need no null test but cannot tell
    // a missing string from an empty one.
    return it != mStrings.end() ? it->second.c_str() : "";
}

// The lock covers the lookup only. The pointer stays good while other types are added, because
// each entry is allocated on its own, but removeDataType for this id destroys what it points to.
const DataType* MetadataContainer::getDataType(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mCompiledDataTypes.find(id);
    return it != mCompiledDataTypes.end() ? it->second.get() : nullptr;
}

const Property* MetadataContainer::getProperty(std::uint16_t position) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    // kNone ends property lists and is no position. appendProperty stops before reaching it, so a
    // real property is never hidden by this test.
    if (position == lattice::metadata::kNone || position >= mCompiledProperties.size()) {
        return nullptr;
    }
    return &mCompiledProperties[position];
}

const std::uint16_t* MetadataContainer::getPropertyList(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mPropertyLists.find(id);
    // The list carries no length; readers walk it up to the closing kNone.
    return it != mPropertyLists.end() ? it->second.data() : nullptr;
}

EnumerationItemList MetadataContainer::getEnumerationItemList(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mEnumerationLists.find(id);
    // The returned list is a small view whose first member points into the stored vectors, so the
    // container has to outlive it.
    return it != mEnumerationLists.end() ? it->second.list : EnumerationItemList{};
}

// Records.

bool MetadataContainer::get(std::uint8_t id, LT_RES::ExecutionContextMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mExecutionContexts.find(id);
    if (it == mExecutionContexts.end()) {
        return false;
    }
    out = it->second.record;
    // The stored record holds no name of its own, so it is pointed at the text kept beside it. The
    // pointer is good only until this context is set again or removed.
    out.name = it->second.name.c_str();
    return true;
}

bool MetadataContainer::get(lattice::ResourceId id, LT_RES::ResourceMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mResources.find(id.getLocalResourceId());
    if (it == mResources.end()) {
        return false;
    }
    out = it->second.record;
    out.name = it->second.name.c_str();
    return true;
}

namespace {
// The caller must hold mMapMutex. On a miss out keeps its old contents.
template <typename Map, typename Id, typename Record>
bool lookUp(const Map& map, Id id, Record& out) {
    const auto it = map.find(id);
    if (it == map.end()) {
        return false;
    }
    out = it->second;
    return true;
}
}  // namespace

bool MetadataContainer::get(std::uint16_t id, LT_RES::OperationMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return lookUp(mOperations, id, out);
}

bool MetadataContainer::get(std::uint16_t id, LT_RES::ResponseMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return lookUp(mResponses, id, out);
}

bool MetadataContainer::get(std::uint16_t id, LT_RES::ParameterMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return lookUp(mParameters, id, out);
}

bool MetadataContainer::get(std::uint16_t id, LT_RES::DataTypeMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return lookUp(mDataTypes, id, out);
}

bool MetadataContainer::get(std::uint8_t id, LT_RES::SecurityTagMetadata& out) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return lookUp(mSecurityTags, id, out);
}

// Unlike the other lookups this one also overwrites out on a miss, with an empty text. A string
// that is stored but empty is reported as not found. It takes no lock itself, because getString
// does.
bool MetadataContainer::get(std::uint16_t id, std::string& out) const {
    out = getString(id);
    return !out.empty();
}

bool MetadataContainer::set(const LT_RES::ExecutionContextMetadata& value) {
    // Removal locks mMapMutex itself, so it has to come before the lock below.
    removeExecutionContext(value.id);
    std::lock_guard<std::mutex> lock(mMapMutex);
    auto& stored = mExecutionContexts[value.id];
    stored.record = value;
    stored.name = value.name != nullptr ? value.name : "";
    // The record came with a pointer to the sender's text, which may not live as long as this
    // container. It is dropped here, and get supplies the pointer to the stored copy.
    stored.record.name = nullptr;
    markModified();
    return true;
}

bool MetadataContainer::set(const LT_RES::ResourceMetadata& value) {
    removeResource(value.id);
    std::lock_guard<std::mutex> lock(mMapMutex);
    auto& stored = mResources[value.id];
    stored.record = value;
    // The count is cut to the room of the record's array, so that later loops over it stay inside.
    stored.record.operationCount =
        std::min(value.operationCount, LT_RES::ResourceMetadata::kMaxOperations);
    stored.name = value.name != nullptr ? value.name : "";
    stored.record.name = nullptr;
    markModified();
    return true;
}

bool MetadataContainer::set(const LT_RES::OperationMetadata& value) {
    removeOperation(value.id);
    std::lock_guard<std::mutex> lock(mMapMutex);
    LT_RES::OperationMetadata& stored = mOperations[value.id];
    stored = value;
    // Both counts are limited as for resources: a record that claims more parameters or responses
    // than its arrays hold keeps only as many as fit.
    stored.parameterCount =
        std::min(value.parameterCount, LT_RES::OperationMetadata::kMaxParameters);
    stored.responseCount = std::min(value.responseCount, LT_RES::OperationMetadata::kMaxResponses);
    markModified();
    return true;
}

bool MetadataContainer::set(const LT_RES::ResponseMetadata& value) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    mResponses[value.id] = value;
    markModified();
    return true;
}

bool MetadataContainer::set(const LT_RES::ParameterMetadata& value) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    mParameters[value.id] = value;
    markModified();
    return true;
}

bool MetadataContainer::set(const LT_RES::DataTypeMetadata& value) {
    LT_RES::DataTypeMetadata copy = value;
    copy.propertyCount = std::min(value.propertyCount, LT_RES::DataTypeMetadata::kMaxEntries);
    copy.itemCount = std::min(value.itemCount, LT_RES::DataTypeMetadata::kMaxEntries);
    // The old compiled entry must go first, because setDataType inserts without replacing and
    // would otherwise leave the former type in place.
    removeDataType(copy.id);
    {
        // The inner block gives the lock back before setDataType takes it again.
        std::lock_guard<std::mutex> lock(mMapMutex);
        mDataTypes[copy.id] = copy;
        markModified();
    }
    // False means that the type could not be compiled. Its record stays in mDataTypes all the
    // same, so get can find a type for which getDataType returns null.
    return setDataType(copy);
}

bool MetadataContainer::set(const LT_RES::SecurityTagMetadata& value) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    mSecurityTags[value.id] = value;
    markModified();
    return true;
}

MetadataContainer::Text MetadataContainer::textOf(std::string text) {
    Text stored;
    // Read before the move, after which the length of text is no longer reliable.
    stored.size = text.size();
    stored.copy = std::make_shared<const std::string>(std::move(text));
    return stored;
}

bool MetadataContainer::set(const LT_RES::StringMetadata& value) {
    removeString(value.id);
    std::lock_guard<std::mutex> lock(mMapMutex);
    mStrings[value.id] = textOf(value.name != nullptr ? value.name : "");
    markModified();
    return true;
}

// Enters a whole block of zero-terminated strings at once, with each string's offset as its id.
// Entries already stored under the same ids are replaced, the others stay.
void MetadataContainer::setStringArea(std::string area) {
    const auto copy = std::make_shared<const std::string>(std::move(area));
    const std::size_t length = copy->size();
    // Each offset's length from the next one's, back to front: one pass over the area.
    std::vector<std::size_t> sizes(length + 1, 0);
    // For the four bytes "ab", zero, "c" the sizes become 2, 1, 0, 1: offset 0 reads "ab", offset
    // 1 reads "b" and offset 3 reads "c". The extra element at the end stays 0, so a last string
    // without a closing zero is measured too.
    for (std::size_t offset = length; offset-- > 0;) {
        sizes[offset] = (*copy)[offset] == '\0' ? 0 : sizes[offset + 1] + 1;
    }
    // Ids have 16 bits, so offsets from 0xFFFF on cannot be entered; 0xFFFE is the last one used.
    const std::size_t count = std::min<std::size_t>(length, 0xFFFF);
    std::lock_guard<std::mutex> lock(mMapMutex);
    for (std::size_t offset = 0; offset < count; ++offset) {
        // The entries share one copy of the area, and each adds only its offset and size.
        mStrings[static_cast<std::uint16_t>(offset)] = Text{copy, offset, sizes[offset]};
    }
    if (count != 0) markModified();
}

std::size_t MetadataContainer::keptStringBytes() const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    std::set<const std::string*> counted;
    std::size_t bytes = 0;
    for (const auto& entry : mStrings) {
        // A copy shared by many entries is counted once, by its address. An area of 4 bytes
        // entered under 4 offsets adds 4 bytes, not 16.
        if (counted.insert(entry.second.copy.get()).second) bytes += entry.second.copy->size();
    }
    return bytes;
}

// Takes mMapMutex itself, so it must not be called with the lock held. Removing an id that is not
// there changes nothing and does not mark the container as modified.
template <typename Map, typename Id>
bool MetadataContainer::removeEntry(Map& map, Id id) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const bool removed = map.erase(id) != 0;
    if (removed) {
        markModified();
    }
    return removed;
}

bool MetadataContainer::removeExecutionContext(std::uint8_t id) {
    return removeEntry(mExecutionContexts, id);
}

bool MetadataContainer::removeResource(std::uint16_t id) { return removeEntry(mResources, id); }

bool MetadataContainer::removeOperation(std::uint16_t id) { return removeEntry(mOperations, id); }

bool MetadataContainer::removeResponse(std::uint16_t id) { return removeEntry(mResponses, id); }

bool MetadataContainer::removeParameter(std::uint16_t id) { return removeEntry(mParameters, id); }

// Drops the record and the compiled entry under one lock, so that no reader sees one without the
// other in between. The result is true even when there was nothing to remove. Property and
// enumeration lists built for the type stay in place.
bool MetadataContainer::removeDataType(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const bool removedRecord = mDataTypes.erase(id) != 0;
    const bool removedCompiled = mCompiledDataTypes.erase(id) != 0;
    if (removedRecord || removedCompiled) {
        markModified();
    }
    return true;
}

bool MetadataContainer::removeSecurityTag(std::uint8_t id) {
    return removeEntry(mSecurityTags, id);
}

bool MetadataContainer::removeString(std::uint16_t id) { return removeEntry(mStrings, id); }

// Compiling.

std::uint16_t MetadataContainer::copyProperty(const LT_RES::StructurePropertyMetadata& property) {
    // The locking way in to appendProperty; setDataType calls appendProperty directly because it
    // already holds the lock.
    std::lock_guard<std::mutex> lock(mMapMutex);
    return appendProperty(property);
}

std::uint16_t MetadataContainer::appendProperty(const LT_RES::StructurePropertyMetadata& property) {
    // A position equal to kNone could not be told from the end of a list, so the table stops
    // growing there and the caller gets kNone as the sign of failure.
    if (mCompiledProperties.size() >= lattice::metadata::kNone) {
        return lattice::metadata::kNone;
    }
    const auto flags = static_cast<std::uint16_t>(
        kLayoutNotCalculated | (property.required ? Property::kRequired : 0) |
        (property.inlineStorage ? Property::kInlineStorage : 0));
    mCompiledProperties.push_back(Property{property.nameId, property.dataTypeId, flags});
    return static_cast<std::uint16_t>(mCompiledProperties.size() - 1);
}

bool MetadataContainer::setDataType(const LT_RES::DataTypeMetadata& value) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    // The meaning of the two fields depends on the kind, and the cases below fill them
    // accordingly. The entry reaches the map only at the end, so an early return leaves no
    // half-built type behind.
    auto entry = std::make_unique<DataType>(DataType{value.type, 0, 0, 0});
    switch (value.type) {
        case LT_RES::DATA_TYPE_SCALAR:
            entry->field1 = value.scalarType;
            // The record carries quantity * 256 + unit; the compiled entry has the quantity first.
            entry->field2 = static_cast<std::uint16_t>((value.scalarUnit >> 8) |
                                                       ((value.scalarUnit & 0xFF) << 8));
            break;
        case LT_RES::DATA_TYPE_NAMED:
            entry->field1 = value.nameId;
            entry->field2 = value.baseTypeId;
            break;
        case LT_RES::DATA_TYPE_ARRAY:
            entry->field1 = value.baseTypeId;
            entry->field2 = kLayoutNotCalculated;
            break;
        case LT_RES::DATA_TYPE_STRUCTURE: {
            // Stays kNone for a structure without properties, for which no list exists.
            entry->field1 = lattice::metadata::kNone;
            entry->field2 = kLayoutNotCalculated;
            const std::uint8_t count =
                std::min(value.propertyCount, LT_RES::DataTypeMetadata::kMaxEntries);
            if (value.hasProperties && count > 0) {
                // A list goes by the id of its own type. One already built under that id is used
                // again, so the properties are not appended a second time when the type returns
                // after a removal.
                entry->field1 = value.id;
                if (mPropertyLists.count(value.id) == 0) {
                    std::vector<std::uint16_t> list;
                    for (std::uint8_t i = 0; i < count; ++i) {
                        const std::uint16_t position = appendProperty(value.properties[i]);
                        if (position == lattice::metadata::kNone) {
                            return false;
                        }
                        list.push_back(position);
                    }
                    // Closes the list for readers, who get no count.
                    list.push_back(lattice::metadata::kNone);
                    mPropertyLists.emplace(value.id, std::move(list));
                }
            }
            break;
        }
        case LT_RES::DATA_TYPE_ENUMERATION: {
            entry->field1 = value.baseTypeId;
            entry->field2 = lattice::metadata::kNone;
            const std::uint8_t count =
                std::min(value.itemCount, LT_RES::DataTypeMetadata::kMaxEntries);
            if (value.hasItems && count > 0) {
                entry->field2 = value.id;
                if (mEnumerationLists.count(value.id) == 0) {
                    // Items whose values are just 0, 1, 2 and so on need only their names stored,
                    // since the position gives the value. One item out of step, as in 0, 1, 5,
                    // makes the whole list use the long form.
                    bool compact = true;
                    for (std::uint8_t i = 0; i < count; ++i) {
                        compact = compact && value.items[i].value == i;
                    }
                    EnumerationList& stored = mEnumerationLists[value.id];
                    if (compact) {
                        for (std::uint8_t i = 0; i < count; ++i) {
                            stored.compact.push_back(value.items[i].nameId);
                        }
                        stored.compact.push_back(lattice::metadata::kNone);
                        // The lowest bit tells the form and the rest is the count, without the
                        // closing element: three items give 7 in the compact form and 6 in the
                        // long one.
                        stored.list.word = 2u * count + 1u;
                        // Taken only after the last push_back, since a growing vector may move its
                        // elements and leave the pointer behind.
                        stored.list.first = stored.compact.data();
                    } else {
                        for (std::uint8_t i = 0; i < count; ++i) {
                            stored.items.push_back(
                                EnumerationItem{value.items[i].nameId, 0, value.items[i].value});
                        }
                        stored.items.push_back(EnumerationItem{lattice::metadata::kNone, 0, 0});
                        stored.list.word = 2u * count;
                        stored.list.first = stored.items.data();
                    }
                }
            }
            break;
        }
        default:
            return false;
    }
    // emplace keeps an entry that is already there; only a new one counts as a change.
    if (mCompiledDataTypes.emplace(value.id, std::move(entry)).second) {
        markModified();
    }
    return true;
}

void MetadataContainer::doDataTypeCalculations() {
    std::vector<std::uint16_t> ids;
    {
        // The ids are copied and the lock is released before the calculation, which locks again
        // for each lookup.
        std::lock_guard<std::mutex> lock(mMapMutex);
        for (const auto& entry : mCompiledDataTypes) {
            ids.push_back(entry.first);
        }
    }
    doDataTypeCalculations(ids);
}

void MetadataContainer::doDataTypeCalculations(const std::vector<std::uint16_t>& ids) {
    for (const std::uint16_t id : ids) {
        calculateDataTypeAlignmentAndSize(id);
    }
}

void MetadataContainer::calculateDataTypeAlignmentAndSize(std::uint16_t id) {
    // The entry is only read and written here; the callers keep removals away meanwhile.
    if (const DataType* type = getDataType(id)) {
        // The lookup gives a const view for readers, but the entry itself was created non-const by
        // this container, so writing through the cast is allowed.
        calculateDataTypeAlignmentAndSize(*const_cast<DataType*>(type));
    }
}

void MetadataContainer::calculateDataTypeAlignmentAndSize(DataType& dataType) {
    // Only arrays and structures carry a layout word. Those already calculated are skipped, so the
    // calculation can be repeated over all types at little cost.
    if ((dataType.kind != lattice::metadata::KIND_ARRAY &&
         dataType.kind != lattice::metadata::KIND_STRUCTURE) ||
        isLayoutCalculated(dataType.field2)) {
        return;
    }
    std::uint32_t size = 0;
    std::uint8_t alignment = 0;
    if (dataType.kind == lattice::metadata::KIND_ARRAY) {
        const DataType* element = getDataType(dataType.getElementTypeId());
        if (element != nullptr &&
            lattice::calculateDataTypeSizeAndAlignment(*this, *element, size, alignment) &&
            size <= kMaxLayoutSize) {
            dataType.field2 =
                layoutWord(dataType.field2, size, alignment, lattice::isFixedSize(*this, dataType));
        }
        return;
    }
    // Each property gets the layout of its own type first; the word of the structure as a whole
    // follows after the loop.
    if (const std::uint16_t* list = getPropertyList(dataType.getPropertyListId())) {
        for (; *list != lattice::metadata::kNone; ++list) {
            const Property* constProperty = getProperty(*list);
            if (constProperty == nullptr) {
                break;
            }
            auto* property = const_cast<Property*>(constProperty);
            const DataType* member = getDataType(property->dataTypeId);
            // A property whose type has not arrived yet is passed over and keeps its open mark, so
            // that a later run can fill it in.
            if (isLayoutCalculated(property->flags) || member == nullptr) {
                continue;
            }
            if (lattice::calculateDataTypeSizeAndAlignment(*this, *member, size, alignment) &&
                size <= kMaxLayoutSize) {
                property->flags = layoutWord(property->flags, size, alignment,
                                             lattice::isFixedSize(*this, *member));
            }
        }
    }
    // On failure, or for a size above 1023 bytes, the structure's word is left open rather than
    // stored cut off.
    if (lattice::calculateDataTypeSizeAndAlignment(*this, dataType, size, alignment) &&
        size <= kMaxLayoutSize) {
        dataType.field2 =
            layoutWord(dataType.field2, size, alignment, lattice::isFixedSize(*this, dataType));
    }
}

// Other lookups.

void MetadataContainer::setOperationNotAvailable(std::uint16_t resourceId,
                                                 std::uint8_t operationType) {
    std::lock_guard<std::mutex> lock(mMapMutex);
    std::vector<std::uint8_t>& types = mNotAvailable[resourceId];
    // Each operation type is kept once per resource, however often it is reported. This list is
    // not counted as a change of the metadata, so markModified is not called.
    if (std::find(types.begin(), types.end(), operationType) == types.end()) {
        types.push_back(operationType);
    }
}

bool MetadataContainer::isOperationNotAvailable(std::uint16_t resourceId,
                                                std::uint8_t operationType) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    const auto it = mNotAvailable.find(resourceId);
    return it != mNotAvailable.end() &&
           std::find(it->second.begin(), it->second.end(), operationType) != it->second.end();
}

// Goes through all compiled types, as there is no index by name. Only named types are compared,
// and kNone tells that none matched.
std::uint16_t MetadataContainer::findNamedDataTypeByNameId(std::uint16_t nameId) const {
    std::lock_guard<std::mutex> lock(mMapMutex);
    for (const auto& entry : mCompiledDataTypes) {
        if (entry.second->kind == lattice::metadata::KIND_NAMED &&
            entry.second->getNameId() == nameId) {
            return entry.first;
        }
    }
    return lattice::metadata::kNone;
}

// Follows named types to an enumeration and looks the name up there without regard to ASCII case.
// False means no such item, or a target that is no enumeration; value is written only on success.
bool MetadataContainer::findEnumValueByName(std::uint16_t dataTypeId, const std::string& name,
                                            int& value) const {
    // Named types may refer to each other in a ring, or in a chain longer than any value
    // nests: such a name leads nowhere. A ring ends at the bound too.
    for (std::size_t hops = 0;; ++hops) {
        const DataType* type = getDataType(dataTypeId);
        if (type == nullptr) {
            // A type missing anywhere along the chain throws instead of returning false, so
            // callers have to be ready for the exception; fillParameterValues turns it into a
            // refusal.
            throw std::out_of_range("map::at:  key not found");
        }
        switch (type->kind) {
            case lattice::metadata::KIND_NAMED:
                if (hops >= kMaxNamedChain) {
                    return false;
                }
                dataTypeId = type->getTargetId();
                // Continues the for loop around the switch, which also counts the hop.
                continue;
            case lattice::metadata::KIND_ENUMERATION: {
                // Only A to Z are lowered, so "On" is searched as "on" while the bytes of other
                // UTF-8 characters pass through unchanged.
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
                    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                });
                std::int32_t found = 0;
                if (!findEnumerationItemValueByName(dataTypeId, lower.c_str(), found)) {
                    return false;
                }
                value = found;
                return true;
            }
            default:
                return false;
        }
    }
}

bool MetadataContainer::deserializeFromBuffer(const unsigned char*& data, unsigned long& length) {
    // One parser object serves all calls, so the lock keeps two buffers from being fed into it at
    // the same time. mMapMutex is left free for the records that are stored meanwhile.
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    std::size_t remaining = length;
    const bool parsed = mStreamParser.deserializeFromBuffer(*this, data, remaining);
    // Written back on failure as well, so the caller can see how much of the buffer was left.
    length = remaining;
    return parsed;
}

}  // namespace ltclient
