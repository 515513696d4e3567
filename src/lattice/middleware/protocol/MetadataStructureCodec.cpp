/*
 * Turns structures described by metadata into a header and a chunk of bytes, and back. Writing
 * reserves the main image first and then appends each referenced string, array or item depth
 * first, from native memory (NativeWriter) or through an accessor (AlienWriter). ImageReader
 * repeats the same reservations and accepts a reference only if it names the place they give, so
 * writers and reader must visit properties in the same order. Decoding happens in place: offsets
 * become handles, which mDecoded records by image address until clean. Metadata found through the
 * resource tree is used under the tree's lock.
 */
#include "lattice/middleware/protocol/MetadataStructureCodec.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "lattice/middleware/metadata/DataTypeLayout.h"
#include "lattice/middleware/metadata/DataTypeMetadata.h"
#include "lattice/middleware/metadata/EnumerationItemNameToValueMapper.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/pool/PointerWrapperHelper.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/StructureDataAccessor.h"
#include "lattice/middleware/value/StructureDataVisitor.h"
#include "platform/ltport/LtPort.h"

namespace lattice::protocol_v9 {
namespace {

using metadata::DataType;
using metadata::kNone;
using metadata::Property;

// Metadata nests types only so deep; deeper is a loop in foreign metadata.
constexpr int kMaxDepth = 64;
// Decoded images are walked through at most this many references at a time.
constexpr int kMaxNativeReferences = 4;
// A reference slot is four bytes in both forms: a handle in native memory, an offset from the
// start of the image in a chunk.
constexpr std::uint32_t kReferenceSize = 4;
// An array slot has its count in bytes 0-1 and its reference in bytes 4-7, eight bytes in all.
constexpr std::uint32_t kArrayReferenceOffset = 4;

// Enumerations of these bases report their items; other bases report the plain scalar.
template <typename T>
constexpr bool kHasItemEvent =
    std::is_integral<T>::value && !std::is_same<T, bool>::value && sizeof(T) <= 4;

struct Layout {
    std::uint32_t size = 0;
    std::uint32_t alignment = 1;
};

// Bits 3-5 alignment - 1, bits 6-15 size; all 0 where no offline compiler filled them.
bool storedLayout(std::uint16_t word, Layout& out) {
    // The lowest three bits are ignored here. The word 792, for example, is 12 * 64 + 3 * 8 and
    // gives size 12 and alignment 4.
    if ((word >> 3) == 0) {
        return false;
    }
    out.size = word >> 6;
    out.alignment = ((word >> 3) & 0x07) + 1u;
    return true;
}

// With useStored, a structure's own layout word wins over calculation; other kinds are always
// calculated. An alignment of 0 becomes 1, as padding is later computed from it.
bool typeLayout(const IDataTypeMetadata& map, const DataType& type, bool useStored, Layout& out) {
    if (useStored && type.kind == metadata::KIND_STRUCTURE && storedLayout(type.getLayout(), out)) {
        return true;
    }
    std::uint32_t size = 0;
    std::uint8_t alignment = 0;
    if (!calculateDataTypeSizeAndAlignment(map, type, size, alignment)) {
        return false;
    }
    out.size = size;
    out.alignment = alignment == 0 ? 1 : alignment;
    return true;
}

// Follows named types; nameId receives the name of the last one passed (the name an accessor
// or visitor knows the type by), typeId the id of the entry returned.
const DataType* resolveNamed(const IDataTypeMetadata& map, std::uint16_t& typeId,
                             std::uint16_t& nameId) {
    // typeId is changed along the way, so callers that need the original id must keep a copy.
    // nameId keeps the caller's value when the type is not a named one.
    const DataType* type = map.getDataType(typeId);
    for (int hops = 0; type != nullptr && type->kind == metadata::KIND_NAMED; ++hops) {
        // Ends a chain of names that leads back to itself: 64 names are followed, and one more
        // gives null.
        if (hops == kMaxDepth) {
            return nullptr;
        }
        nameId = type->getNameId();
        typeId = type->getTargetId();
        type = map.getDataType(typeId);
    }
    return type;
}

bool resolvedLayout(const IDataTypeMetadata& map, std::uint16_t typeId, bool useStored,
                    Layout& out) {
    std::uint16_t nameId = kNone;
    const DataType* type = resolveNamed(map, typeId, nameId);
    return type != nullptr && typeLayout(map, *type, useStored, out);
}

// Tells whether a value holds no references, so that copying its bytes is enough. An unknown type
// answers false, which sends callers on to writeValue, where it is refused.
bool resolvedFixed(const IDataTypeMetadata& map, std::uint16_t typeId) {
    const DataType* type = map.getDataType(typeId);
    return type != nullptr && isFixedSize(map, *type);
}

// Where a property sits in its structure: the room it takes, and where its value starts.
struct PropertyPlace {
    Layout layout;  // of the slot: the value in place, or a reference
    std::uint32_t valueOffset = 0;
    std::uint32_t next = 0;
};

// Computes the place of one property from the end of the previous one, so callers must go through
// the list in order and feed next back in as offset. An optional property has a presence flag in
// front, one alignment unit before its value. With offset 5, size 6 and alignment 4, the flag is
// at 8, the value at 12 and next is 20; a required one would have its value at 8 and next 14.
bool placeProperty(const IDataTypeMetadata& map, const Property& property, bool useStored,
                   std::uint32_t offset, PropertyPlace& place) {
    // A property stored outside its structure takes up just a reference here; the layout of its
    // target is looked up when the reference is followed.
    if (!property.isInlineStorage()) {
        place.layout = Layout{kReferenceSize, kReferenceSize};
    } else if (!(useStored && storedLayout(property.flags, place.layout)) &&
               !resolvedLayout(map, property.dataTypeId, useStored, place.layout)) {
        return false;
    }
    // A slot without size would leave the next property in the same place.
    if (place.layout.size == 0) {
        return false;
    }
    const std::uint32_t a = place.layout.alignment;
    const std::uint32_t start = offset + paddingFor(offset, a);
    place.valueOffset = property.isRequired() ? start : start + a;
    // The span of an optional property is rounded up to its alignment: in the example above, 4 + 6
    // bytes become 12.
    const std::uint32_t span = property.isRequired()
                                   ? place.layout.size
                                   : place.layout.size + a + paddingFor(place.layout.size + a, a);
    place.next = start + span;
    return true;
}

// An element size of 0 is refused whether it was stored or calculated, as all elements would then
// share one address.
bool elementLayout(const IDataTypeMetadata& map, const DataType& array, bool useStored,
                   Layout& out) {
    if (useStored && storedLayout(array.field2, out)) {
        return out.size != 0;
    }
    return resolvedLayout(map, array.getElementTypeId(), useStored, out) && out.size != 0;
}

// Copies bytes instead of reading through a cast pointer, so the slot need not be aligned. Handles
// are kept in the machine's own byte order; offsets in a chunk go through readU32 and writeU32.
std::uint32_t loadHandle(const std::uint8_t* slot) {
    std::uint32_t handle = 0;
    std::memcpy(&handle, slot, sizeof handle);
    return handle;
}

void storeHandle(std::uint8_t* slot, std::uint32_t handle) {
    std::memcpy(slot, &handle, sizeof handle);
}

// Values are copied out because a walked image may lie at an address that does not suit T.
template <typename T>
T load(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

std::uint16_t itemNameIdByValue(const IDataTypeMetadata& map, const DataType& enumeration,
                                std::int64_t value) {
    const metadata::EnumerationItemList list =
        map.getEnumerationItemList(enumeration.getEnumerationListId());
    // In a compact list the value itself is the index of its name, so the range test must come
    // before the access. Other lists are searched, and the first item with the value wins.
    if (list.isCompact()) {
        return value >= 0 && value < static_cast<std::int64_t>(list.getCount())
                   ? list.compactItems()[value]
                   : kNone;
    }
    for (std::uint32_t i = 0; i < list.getCount(); ++i) {
        if (list.items()[i].value == value) {
            return list.items()[i].nameId;
        }
    }
    // A value without an item is not an error; the visitor gets it with kNone as its name.
    return kNone;
}

// Clears room that is later filled piece by piece, so that padding and absent optional values do
// not carry old buffer contents into the message. A measuring pass has no chunk and skips this.
void zero(ChunkSerializer& chunk, std::uint32_t offset, std::uint32_t size) {
    if (chunk.getChunk() != nullptr && size > 0) {
        std::memset(chunk.getChunk() + offset, 0, size);
    }
}

bool writeReference(ChunkSerializer& chunk, std::uint32_t slot, std::uint32_t reference) {
    std::uint8_t bytes[kReferenceSize];
    writeU32(bytes, reference);
    return chunk.write(slot, bytes, kReferenceSize);
}

// Reserves an item of the chunk and answers its offset, or -1.
std::int64_t reserveItem(ChunkSerializer& chunk, std::uint32_t alignment, std::uint64_t size) {
    // The limit is tested in 64 bits, before the narrowing cast: 300 elements of 300 bytes are
    // 90000 bytes and are refused instead of being cut to a smaller number.
    if (size > 0xFFFFu) {
        return -1;
    }
    return chunk.reserve(alignment, static_cast<std::uint32_t>(size));
}

// Copies a native image into the chunk and turns its handles into references, depth first.
class NativeWriter {
public:
    // imageOffset is where the main image starts in the chunk. References count from there and not
    // from the chunk, so with an image at 4 and a string at 20 the slot receives 16.
    NativeWriter(const IDataTypeMetadata& map, ChunkSerializer& chunk, std::uint32_t imageOffset)
        : mMap(map), mChunk(chunk), mImageOffset(imageOffset) {}

    // source: the value in native memory; slot: where its copy lies in the chunk.
    bool writeValue(std::uint16_t typeId, const std::uint8_t* source, std::uint32_t slot,
                    int depth) {
        std::uint16_t nameId = kNone;
        const DataType* type = resolveNamed(mMap, typeId, nameId);
        if (type == nullptr || depth > kMaxDepth) {
            return false;
        }
        switch (type->kind) {
            case metadata::KIND_SCALAR:
                // A plain scalar was complete once the bytes around it were copied; only strings
                // need an item of their own.
                return type->getValueType() != STRING || writeString(source, slot);
            case metadata::KIND_ENUMERATION:
                return true;
            case metadata::KIND_ARRAY:
                return writeArray(*type, source, slot, depth);
            case metadata::KIND_STRUCTURE:
                return writeStructure(*type, source, slot, depth);
            default:
                return false;
        }
    }

private:
    bool writeString(const std::uint8_t* source, std::uint32_t slot) {
        const auto* text = static_cast<const char*>(PointerWrapperHelper::get(loadHandle(source)));
        // A null string has no form in the chunk, so it makes the whole serialization fail.
        if (text == nullptr) {
            return false;
        }
        // The terminator is part of the item, because the reader finds the end of the string by
        // it: "ab" takes three bytes.
        const std::uint64_t size = std::strlen(text) + 1;
        const std::int64_t offset = reserveItem(mChunk, 1, size);
        return offset >= 0 &&
               mChunk.write(static_cast<std::uint32_t>(offset), text,
                            static_cast<std::uint32_t>(size)) &&
               writeReference(mChunk, slot, static_cast<std::uint32_t>(offset) - mImageOffset);
    }

    bool writeArray(const DataType& type, const std::uint8_t* source, std::uint32_t slot,
                    int depth) {
        Layout element;
        if (!elementLayout(mMap, type, true, element)) {
            return false;
        }
        const std::uint16_t count = load<std::uint16_t>(source);
        const std::uint64_t size = static_cast<std::uint64_t>(count) * element.size;
        const std::uint8_t* elements = nullptr;
        // An empty array may have a null handle, since its elements are never read.
        if (count > 0) {
            elements = static_cast<const std::uint8_t*>(
                PointerWrapperHelper::get(loadHandle(source + kArrayReferenceOffset)));
            if (elements == nullptr) {
                return false;
            }
        }
        // All elements are copied as one block before any of them is walked. Items they refer to
        // thus come after the block, which is the order in which the reader expects them.
        const std::int64_t offset = reserveItem(mChunk, element.alignment, size);
        if (offset < 0 ||
            !mChunk.write(static_cast<std::uint32_t>(offset), elements,
                          static_cast<std::uint32_t>(size)) ||
            !writeReference(mChunk, slot + kArrayReferenceOffset,
                            static_cast<std::uint32_t>(offset) - mImageOffset)) {
            return false;
        }
        // Elements without references are finished with the block copy, so the walk over each
        // element is saved.
        if (count == 0 || resolvedFixed(mMap, type.getElementTypeId())) {
            return true;
        }
        // Each element is paired with its copy, i * element.size bytes into the block. The product
        // stays small, as reserveItem has limited the whole block to 0xFFFF bytes.
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!writeValue(type.getElementTypeId(), elements + i * element.size,
                            static_cast<std::uint32_t>(offset) + i * element.size, depth + 1)) {
                return false;
            }
        }
        return true;
    }

    // source and slot stay at the start of the structure while offset moves from property to
    // property. The list ends with kNone, and a null list is a structure without properties.
    bool writeStructure(const DataType& type, const std::uint8_t* source, std::uint32_t slot,
                        int depth) {
        const std::uint16_t* list = mMap.getPropertyList(type.getPropertyListId());
        std::uint32_t offset = 0;
        for (; list != nullptr && *list != kNone; ++list) {
            const Property* property = mMap.getProperty(*list);
            PropertyPlace place;
            if (property == nullptr || !placeProperty(mMap, *property, true, offset, place)) {
                return false;
            }
            offset = place.next;
            // The presence flag lies one alignment unit before the value; any byte other than 0
            // means present. For an absent property neither the value nor its handle is looked at.
            const bool present =
                property->isRequired() || source[place.valueOffset - place.layout.alignment] != 0;
            if (!present) {
                continue;
            }
            const std::uint8_t* value = source + place.valueOffset;
            const std::uint32_t valueSlot = slot + place.valueOffset;
            if (property->isInlineStorage()) {
                // An inline value came with the image of the structure, so it is walked only if it
                // can contain references.
                if (!resolvedFixed(mMap, property->dataTypeId) &&
                    !writeValue(property->dataTypeId, value, valueSlot, depth + 1)) {
                    return false;
                }
                continue;
            }
            Layout item;
            const auto* target =
                static_cast<const std::uint8_t*>(PointerWrapperHelper::get(loadHandle(value)));
            if (target == nullptr || !resolvedLayout(mMap, property->dataTypeId, true, item)) {
                return false;
            }
            // The target gets its own item, and the slot in the copied structure is changed from
            // handle to offset. The target's bytes must be in place before writeValue replaces
            // references inside them.
            const std::int64_t itemOffset = reserveItem(mChunk, item.alignment, item.size);
            if (itemOffset < 0 ||
                !mChunk.write(static_cast<std::uint32_t>(itemOffset), target, item.size) ||
                !writeReference(mChunk, valueSlot,
                                static_cast<std::uint32_t>(itemOffset) - mImageOffset)) {
                return false;
            }
            if (!resolvedFixed(mMap, property->dataTypeId) &&
                !writeValue(property->dataTypeId, target, static_cast<std::uint32_t>(itemOffset),
                            depth + 1)) {
                return false;
            }
        }
        return true;
    }

    const IDataTypeMetadata& mMap;
    ChunkSerializer& mChunk;
    std::uint32_t mImageOffset;
};

// Builds the chunk from an accessor, with layouts computed from the metadata.
class AlienWriter {
public:
    // The accessor supplies values one by one, so unlike NativeWriter this writer never copies a
    // whole image. The caller must have reserved and cleared the room of the main image first.
    AlienWriter(const IDataTypeMetadata& map, IStructureDataAccessor& accessor,
                ChunkSerializer& chunk, std::uint32_t imageOffset)
        : mMap(map), mAccessor(accessor), mChunk(chunk), mImageOffset(imageOffset) {}

    // nameId is the name given to the accessor's enter and exit calls; resolveNamed replaces it if
    // the type is a named one. When a step fails, the walk stops without the matching exit calls,
    // which leaves the accessor inside the structure.
    bool writeValue(std::uint16_t typeId, std::uint16_t nameId, std::uint32_t slot, int depth) {
        const DataType* type = resolveNamed(mMap, typeId, nameId);
        if (type == nullptr || depth > kMaxDepth) {
            return false;
        }
        switch (type->kind) {
            case metadata::KIND_SCALAR:
                return writeScalar(type->getValueType(), slot);
            case metadata::KIND_ENUMERATION: {
                const DataType* base = mMap.getDataType(type->getBaseTypeId());
                if (base == nullptr || base->kind != metadata::KIND_SCALAR) {
                    return false;
                }
                // typeId now identifies the enumeration itself and no longer a name for it,
                // because resolveNamed has moved it on. The mapper lets the accessor turn item
                // names into numbers.
                const EnumerationItemNameToValueMapper mapper(mMap, typeId);
                return mAccessor.enterEnumeration(nameId, mapper) &&
                       writeScalar(base->getValueType(), slot) && mAccessor.exitEnumeration(nameId);
            }
            case metadata::KIND_ARRAY:
                return writeArray(*type, nameId, slot, depth);
            case metadata::KIND_STRUCTURE:
                return writeStructure(*type, nameId, slot, depth);
            default:
                return false;
        }
    }

private:
    template <typename T>
    bool writeScalarOf(std::uint32_t slot) {
        T value{};
        if (!mAccessor.getScalarValue(value)) {
            return false;
        }
        // A bool takes exactly one byte, 0 or 1, in the chunk, whatever size the compiler gives
        // it.
        if constexpr (std::is_same<T, bool>::value) {
            const std::uint8_t byte = value ? 1 : 0;
            return mChunk.write(slot, &byte, 1);
        } else {
            return mChunk.write(slot, &value, sizeof value);
        }
    }

    bool writeText(std::uint32_t slot) {
        const char* text = nullptr;
        if (!mAccessor.getScalarValue(text) || text == nullptr) {
            return false;
        }
        const std::uint64_t size = std::strlen(text) + 1;
        const std::int64_t offset = reserveItem(mChunk, 1, size);
        return offset >= 0 &&
               mChunk.write(static_cast<std::uint32_t>(offset), text,
                            static_cast<std::uint32_t>(size)) &&
               writeReference(mChunk, slot, static_cast<std::uint32_t>(offset) - mImageOffset);
    }

    bool writeScalar(std::uint8_t valueType, std::uint32_t slot) {
        if (valueType == STRING) {
            return writeText(slot);
        }
        return visitScalarType(
            valueType,
            [this, slot](auto tag) { return writeScalarOf<typename decltype(tag)::Type>(slot); },
            [] { return false; });
    }

    bool writeArray(const DataType& type, std::uint16_t nameId, std::uint32_t slot, int depth) {
        Layout element;
        std::uint16_t count = 0;
        // The layout is checked before enterArray, so an unusable element type is refused without
        // moving the accessor.
        if (!elementLayout(mMap, type, false, element) || !mAccessor.enterArray(nameId, count)) {
            return false;
        }
        // The count fills the first two bytes and the next two stay 0; the reference follows at
        // offset 4.
        std::uint8_t descriptor[4] = {};
        writeU16(descriptor, count);
        const std::uint64_t size = static_cast<std::uint64_t>(count) * element.size;
        const std::int64_t offset = reserveItem(mChunk, element.alignment, size);
        if (offset < 0 || !mChunk.write(slot, descriptor, sizeof descriptor) ||
            !writeReference(mChunk, slot + kArrayReferenceOffset,
                            static_cast<std::uint32_t>(offset) - mImageOffset)) {
            return false;
        }
        // Must come before the elements are written, since it clears the whole block. Each element
        // then fills in its own parts.
        zero(mChunk, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size));
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!mAccessor.enterArrayItem(i) ||
                !writeValue(type.getElementTypeId(), kNone,
                            static_cast<std::uint32_t>(offset) + i * element.size, depth + 1) ||
                !mAccessor.exitArrayItem()) {
                return false;
            }
        }
        return mAccessor.exitArray(nameId);
    }

    // Visits every listed property, absent ones included, so the accessor sees one enterProperty
    // and one exitProperty for each.
    bool writeStructure(const DataType& type, std::uint16_t nameId, std::uint32_t slot, int depth) {
        if (!mAccessor.enterStructure(nameId)) {
            return false;
        }
        const std::uint16_t* list = mMap.getPropertyList(type.getPropertyListId());
        std::uint32_t offset = 0;
        for (; list != nullptr && *list != kNone; ++list) {
            const Property* property = mMap.getProperty(*list);
            PropertyPlace place;
            if (property == nullptr || !placeProperty(mMap, *property, false, offset, place)) {
                return false;
            }
            offset = place.next;
            bool present = false;
            // Absence is acceptable for optional properties alone; a missing required one fails
            // the whole structure.
            if (!mAccessor.enterProperty(property->nameId, property->isRequired(), present) ||
                (!present && property->isRequired())) {
                return false;
            }
            // Writes the flag even when the property is absent. The position is the one that
            // ImageReader tests: the value's offset less its alignment.
            if (!property->isRequired()) {
                const std::uint8_t flag = present ? 1 : 0;
                if (!mChunk.write(slot + place.valueOffset - place.layout.alignment, &flag, 1)) {
                    return false;
                }
            }
            if (present && !writeProperty(*property, slot + place.valueOffset, depth)) {
                return false;
            }
            if (!mAccessor.exitProperty(property->nameId)) {
                return false;
            }
        }
        return mAccessor.exitStructure(nameId);
    }

    // slot is the room of the value itself for inline storage and otherwise a reference, whose
    // target is reserved, linked and cleared before it is written.
    bool writeProperty(const Property& property, std::uint32_t slot, int depth) {
        if (property.isInlineStorage()) {
            return writeValue(property.dataTypeId, kNone, slot, depth + 1);
        }
        Layout item;
        if (!resolvedLayout(mMap, property.dataTypeId, false, item) || item.size == 0) {
            return false;
        }
        const std::int64_t offset = reserveItem(mChunk, item.alignment, item.size);
        if (offset < 0 ||
            !writeReference(mChunk, slot, static_cast<std::uint32_t>(offset) - mImageOffset)) {
            return false;
        }
        zero(mChunk, static_cast<std::uint32_t>(offset), item.size);
        return writeValue(property.dataTypeId, kNone, static_cast<std::uint32_t>(offset),
                          depth + 1);
    }

    const IDataTypeMetadata& mMap;
    IStructureDataAccessor& mAccessor;
    ChunkSerializer& mChunk;
    std::uint32_t mImageOffset;
};

// Walks an image: one still in its chunk (references are offsets, each must name exactly the
// place the chunk's accounting gives its item), optionally turning the offsets into handles;
// or a native image (references are handles). Every read stays inside the item it belongs to.
class ImageReader {
public:
    // A serialized chunk: chunk is the first byte after the header, length its L, image the
    // offset of the image in it.
    ImageReader(const IDataTypeMetadata& map, std::uint8_t* chunk, std::uint32_t length,
                std::uint32_t imageOffset,
                std::vector<MetadataStructureCodec::CreatedHandle>* created,
                IStructureDataVisitor* visitor)
        : mMap(map),
          mSerialized(true),
          mChunk(chunk),
          mLength(length),
          mImageOffset(imageOffset),
          mAccountant(nullptr, addressOf(chunk), length),
          mCreated(created),
          mVisitor(visitor) {}
    // A native image.
    ImageReader(const IDataTypeMetadata& map, IStructureDataVisitor* visitor)
        : mMap(map), mSerialized(false), mAccountant(nullptr, 0, 0), mVisitor(visitor) {}

    // For a serialized chunk: accounts the image itself, which must start at the image offset.
    bool reserveImage(std::uint32_t alignment, std::uint32_t size) {
        return mAccountant.reserve(alignment, size) == static_cast<std::int32_t>(mImageOffset);
    }
    std::uint32_t getAccounted() const { return mAccountant.getUsed(); }

    // at and end bound the item that holds the value, and each reference followed brings a new
    // pair. On false the visitor may already have received part of the walk, with enter calls that
    // have no exit.
    bool readValue(std::uint16_t typeId, std::uint16_t nameId, std::uint8_t* at,
                   const std::uint8_t* end, int depth) {
        const DataType* type = resolveNamed(mMap, typeId, nameId);
        if (type == nullptr || depth > kMaxDepth) {
            return false;
        }
        switch (type->kind) {
            case metadata::KIND_SCALAR:
                return readScalar(type->getValueType(), at, end);
            case metadata::KIND_ENUMERATION:
                return readEnumeration(*type, nameId, at, end);
            case metadata::KIND_ARRAY:
                return readArray(*type, nameId, at, end, depth);
            case metadata::KIND_STRUCTURE:
                return readStructure(*type, nameId, at, end, depth);
            default:
                return false;
        }
    }

private:
    // Counts the references a native walk is inside of.
    class Followed {
    public:
        // Raised before the reference is followed and lowered when the caller's block ends, on
        // early returns too, so neighbouring references do not add up.
        explicit Followed(int& depth) : mDepth(depth) { ++mDepth; }
        ~Followed() { --mDepth; }
        Followed(const Followed&) = delete;
        Followed& operator=(const Followed&) = delete;

    private:
        int& mDepth;
    };

    static bool fits(const std::uint8_t* at, std::uint32_t size, const std::uint8_t* end) {
        // The order test keeps the difference from going negative, which the cast would turn into
        // a very large room.
        return at <= end && static_cast<std::size_t>(end - at) >= size;
    }

    // The item a reference names, and its end; null when it does not hold together. size is
    // ignored for a string, whose item runs up to and including its NUL.
    std::uint8_t* follow(std::uint8_t* slot, std::uint32_t alignment, std::uint32_t size,
                         bool string, const std::uint8_t*& itemEnd) {
        if (!mSerialized) {
            // The count already includes this reference, so four nested references pass and the
            // fifth is refused. This ends native data that refers back to itself; in a chunk the
            // accounting does so.
            if (mReferenceDepth > kMaxNativeReferences) {
                return nullptr;
            }
            auto* item = static_cast<std::uint8_t*>(PointerWrapperHelper::get(loadHandle(slot)));
            if (item != nullptr) {
                itemEnd = item + (string ? std::strlen(reinterpret_cast<char*>(item)) + 1 : size);
            }
            return item;
        }
        const std::uint32_t offset = readU32(slot);
        // Compares with a difference, since adding a large offset first could wrap around and seem
        // to lie inside the chunk.
        if (offset > mLength - mImageOffset) {
            return nullptr;
        }
        const std::uint32_t chunkOffset = mImageOffset + offset;
        std::uint8_t* item = mChunk + chunkOffset;
        if (string) {
            // The search stops at the end of the chunk, so a string without a terminator is
            // refused and not read on into foreign memory.
            const void* nul = std::memchr(item, 0, mLength - chunkOffset);
            if (nul == nullptr) {
                return nullptr;
            }
            size = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - item) + 1;
        }
        // The reference must name the very next free place. In a chunk at a 4-aligned address with
        // a 12-byte image at 0, the string "ab" must be at 12 and a 4-aligned item after it at 16.
        // Overlaps, gaps and second references to one item are refused this way.
        if (mAccountant.reserve(alignment, size) != static_cast<std::int32_t>(chunkOffset)) {
            return nullptr;
        }
        if (mCreated != nullptr) {
            // The slot is overwritten only after its old offset has been recorded, so that a
            // decode which fails later can put it back. Handle 0 means that none could be had, and
            // deserialize then releases the earlier ones.
            const std::uint32_t handle = PointerWrapperHelper::allocate(item);
            if (handle == 0) {
                return nullptr;
            }
            mCreated->push_back({slot, offset, handle});
            storeHandle(slot, handle);
        }
        itemEnd = item + size;
        return item;
    }

    template <typename T>
    bool report(const std::uint8_t* at, const std::uint8_t* end) {
        if (!fits(at, sizeof(T), end)) {
            return false;
        }
        if (mVisitor != nullptr) {
            // The byte is compared with 0 instead of being copied into a bool, since a received
            // byte may be neither 0 nor 1.
            if constexpr (std::is_same<T, bool>::value) {
                mVisitor->onScalarValue(*at != 0);
            } else {
                mVisitor->onScalarValue(load<T>(at));
            }
        }
        return true;
    }

    bool readText(std::uint8_t* at, const std::uint8_t* end) {
        const std::uint8_t* itemEnd = nullptr;
        if (!fits(at, kReferenceSize, end)) {
            return false;
        }
        const Followed followed(mReferenceDepth);
        // The size 0 passed here is unused: for a string, follow measures the item itself.
        const std::uint8_t* text = follow(at, 1, 0, true, itemEnd);
        if (text == nullptr) {
            return false;
        }
        if (mVisitor != nullptr) {
            mVisitor->onScalarValue(reinterpret_cast<const char*>(text));
        }
        return true;
    }

    bool readScalar(std::uint8_t valueType, std::uint8_t* at, const std::uint8_t* end) {
        if (valueType == STRING) {
            return readText(at, end);
        }
        return visitScalarType(
            valueType,
            [this, at, end](auto tag) { return report<typename decltype(tag)::Type>(at, end); },
            [] { return false; });
    }

    template <typename T>
    bool reportItem(const DataType& enumeration, const std::uint8_t* at, const std::uint8_t* end) {
        if (!fits(at, sizeof(T), end)) {
            return false;
        }
        const T value = load<T>(at);
        if (mVisitor != nullptr) {
            // The number is reported with its item's name id, so the visitor can cope with values
            // that have no item.
            mVisitor->onEnumerationValue(value, itemNameIdByValue(mMap, enumeration, value));
        }
        return true;
    }

    bool readEnumeration(const DataType& type, std::uint16_t nameId, std::uint8_t* at,
                         const std::uint8_t* end) {
        const DataType* base = mMap.getDataType(type.getBaseTypeId());
        if (base == nullptr || base->kind != metadata::KIND_SCALAR) {
            return false;
        }
        if (mVisitor != nullptr) {
            mVisitor->enterEnumeration(nameId);
        }
        const std::uint8_t valueType = base->getValueType();
        const bool read = visitScalarType(
            valueType,
            [&](auto tag) {
                using T = typename decltype(tag)::Type;
                // The choice depends on the base type at compile time. Integers of up to four
                // bytes report an item; bool, 64-bit integers, floating point numbers and strings
                // go through readScalar.
                if constexpr (kHasItemEvent<T>) {
                    return reportItem<T>(type, at, end);
                } else {
                    return readScalar(valueType, at, end);
                }
            },
            [&] { return readScalar(valueType, at, end); });
        if (read && mVisitor != nullptr) {
            mVisitor->exitEnumeration(nameId);
        }
        return read;
    }

    bool readArray(const DataType& type, std::uint16_t nameId, std::uint8_t* at,
                   const std::uint8_t* end, int depth) {
        Layout element;
        // Eight bytes cover the count, the two bytes after it and the reference, so the slot below
        // needs no test of its own.
        if (!fits(at, 8, end) || !elementLayout(mMap, type, true, element)) {
            return false;
        }
        const std::uint16_t count = readU16(at);
        std::uint8_t* slot = at + kArrayReferenceOffset;
        if (mVisitor != nullptr) {
            mVisitor->enterArray(nameId, count);
        }
        if (count == 0) {
            // Nothing is reached through it; decoding leaves the null handle there.
            if (mSerialized && mCreated != nullptr) {
                // Recorded with handle 0, so releaseCreated has no handle to release but still
                // restores the slot if decoding fails.
                mCreated->push_back({slot, readU32(slot), 0});
                storeHandle(slot, 0);
            }
        } else {
            const std::uint64_t size = static_cast<std::uint64_t>(count) * element.size;
            const std::uint8_t* itemEnd = nullptr;
            const Followed followed(mReferenceDepth);
            // An oversized block is refused before the narrowing cast, by the same limit that
            // reserveItem applies when writing.
            std::uint8_t* items = size > 0xFFFFu
                                      ? nullptr
                                      : follow(slot, element.alignment,
                                               static_cast<std::uint32_t>(size), false, itemEnd);
            if (items == nullptr) {
                return false;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                if (mVisitor != nullptr) {
                    mVisitor->enterArrayItem();
                }
                // itemEnd is the end of the whole block, so each element is checked against the
                // block and not against its own last byte.
                if (!readValue(type.getElementTypeId(), kNone, items + i * element.size, itemEnd,
                               depth + 1)) {
                    return false;
                }
                if (mVisitor != nullptr) {
                    mVisitor->exitArrayItem();
                }
            }
        }
        if (mVisitor != nullptr) {
            mVisitor->exitArray(nameId);
        }
        return true;
    }

    bool readStructure(const DataType& type, std::uint16_t nameId, std::uint8_t* at,
                       const std::uint8_t* end, int depth) {
        if (mVisitor != nullptr) {
            mVisitor->enterStructure(nameId);
        }
        const std::uint16_t* list = mMap.getPropertyList(type.getPropertyListId());
        std::uint32_t offset = 0;
        for (; list != nullptr && *list != kNone; ++list) {
            const Property* property = mMap.getProperty(*list);
            PropertyPlace place;
            // Checks the room up to the end of the property before its flag or value is touched;
            // this also covers the reference slot that readProperty passes to follow.
            if (property == nullptr || !placeProperty(mMap, *property, true, offset, place) ||
                !fits(at, place.next, end)) {
                return false;
            }
            offset = place.next;
            const bool present =
                property->isRequired() || at[place.valueOffset - place.layout.alignment] != 0;
            // An absent property is still announced, with present false, and gets its exit call,
            // but no value comes between the two.
            if (mVisitor != nullptr) {
                mVisitor->enterProperty(property->nameId, present);
            }
            if (present && !readProperty(*property, at + place.valueOffset, end, depth)) {
                return false;
            }
            if (mVisitor != nullptr) {
                mVisitor->exitProperty(property->nameId);
            }
        }
        if (mVisitor != nullptr) {
            mVisitor->exitStructure(nameId);
        }
        return true;
    }

    bool readProperty(const Property& property, std::uint8_t* at, const std::uint8_t* end,
                      int depth) {
        if (property.isInlineStorage()) {
            return readValue(property.dataTypeId, kNone, at, end, depth + 1);
        }
        Layout item;
        const std::uint8_t* itemEnd = nullptr;
        if (!resolvedLayout(mMap, property.dataTypeId, true, item) || item.size == 0) {
            return false;
        }
        // Lives to the end of the function, so references inside the target are counted as nested
        // in this one.
        const Followed followed(mReferenceDepth);
        std::uint8_t* target = follow(at, item.alignment, item.size, false, itemEnd);
        return target != nullptr &&
               readValue(property.dataTypeId, kNone, target, itemEnd, depth + 1);
    }

    const IDataTypeMetadata& mMap;
    bool mSerialized;
    std::uint8_t* mChunk = nullptr;
    std::uint32_t mLength = 0;
    std::uint32_t mImageOffset = 0;
    ChunkSerializer mAccountant;
    // Null for a walk that must leave the chunk as it is; otherwise it collects what is needed to
    // undo each changed slot.
    std::vector<MetadataStructureCodec::CreatedHandle>* mCreated = nullptr;
    IStructureDataVisitor* mVisitor;
    int mReferenceDepth = 0;
};

// Restore puts back the offsets after a failed decode, Zero leaves null handles after clean, and
// Untouched is for bytes that already belong to another structure.
enum class SlotsAfterRelease { Restore, Zero, Untouched };

void releaseCreated(std::vector<MetadataStructureCodec::CreatedHandle>& created,
                    SlotsAfterRelease slots) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        // Entries of empty arrays have no handle of their own, but their slot is treated like the
        // others.
        if (it->handle != 0) {
            PointerWrapperHelper::overwrite(it->handle, nullptr);
        }
        if (slots != SlotsAfterRelease::Untouched) {
            storeHandle(it->slot, slots == SlotsAfterRelease::Restore ? it->previous : 0);
        }
    }
    created.clear();
}

// The image of a serialized structure: where its chunk starts, L, and the padding before it.
struct SerializedChunk {
    std::uint8_t* chunk;
    std::uint32_t length;
    std::uint32_t alignment;
    std::uint32_t padding;
};

SerializedChunk chunkOf(std::uint8_t* header) {
    SerializedChunk c{};
    c.chunk = header + StructureHeader::kSize;
    c.length = StructureHeader::getLength(header);
    c.alignment = StructureHeader::getAlignment(header);
    // The padding is not stored but derived from the chunk's present address: with a chunk at 20
    // and alignment 8 the image starts 4 bytes in. It matches the writer's only if the position
    // given when serializing has the same remainder as the real address.
    c.padding = paddingFor(addressOf(c.chunk), c.alignment);
    return c;
}

}  // namespace

// Holds the tree's lock while a walk uses metadata found through it.
class MetadataStructureCodec::TreeScope {
public:
    // The tree's lock is taken without the codec's: holders of the tree's lock take the
    // codec's, so the other order could deadlock.
    explicit TreeScope(const MetadataStructureCodec& codec) {
        {
            std::lock_guard<std::mutex> guard(codec.mMutex);
            mLock = codec.mTreeLock;
        }
        // Outside the guard above, so the codec's mutex is never held while waiting for the tree.
        if (mLock != nullptr) {
            LtRecursiveMutexLock(mLock);
        }
        std::lock_guard<std::mutex> guard(codec.mMutex);
        // A tree set meanwhile under another lock is not walked.
        mTree = codec.mTreeLock == mLock ? codec.mTree : nullptr;
    }
    // Unlocks the lock that was taken, even if setResourceTree has replaced it in the codec
    // meanwhile.
    ~TreeScope() {
        if (mLock != nullptr) {
            LtRecursiveMutexUnlock(mLock);
        }
    }
    TreeScope(const TreeScope&) = delete;
    TreeScope& operator=(const TreeScope&) = delete;

    // The type and the map of its API; null when the tree does not know it.
    const DataType* lookUp(std::uint16_t typeId, const MetadataMap*& map) const {
        map = nullptr;
        // The type and the map may be used only while this scope lives, since its lock is what
        // protects them.
        return mTree != nullptr ? mTree->getDataTypeById(typeId, map) : nullptr;
    }

private:
    const internal::ResourceTree* mTree = nullptr;
    LtRecursiveMutex* mLock = nullptr;
};

MetadataStructureCodec::MetadataStructureCodec(const internal::ResourceTree* tree,
                                               LtRecursiveMutex* treeLock)
    : mTree(tree), mTreeLock(treeLock) {}

MetadataStructureCodec::~MetadataStructureCodec() {
    // Takes back the process-wide registration if it still points here; another codec's
    // registration is left alone.
    if (getMetadataStructureCodec() == this) {
        setMetadataStructureCodec(nullptr);
    }
}

MetadataStructureCodec& MetadataStructureCodec::processInstance() {
    // Created on first use, without a tree; types cannot be looked up by id until setResourceTree
    // has been called.
    static MetadataStructureCodec codec;
    return codec;
}

void MetadataStructureCodec::setResourceTree(const internal::ResourceTree* tree,
                                             LtRecursiveMutex* treeLock) {
    // Does not wait for walks under way, which go on with the old tree. That tree must stay valid
    // until its lock has been free once after this call.
    std::lock_guard<std::mutex> guard(mMutex);
    mTree = tree;
    mTreeLock = treeLock;
}

std::uint32_t MetadataStructureCodec::getSerializationLength(std::uintptr_t position,
                                                             const void* image,
                                                             std::uint16_t typeId) const {
    // Runs the full serialization without an output, so the length comes from the same steps as
    // the real one. position must be the address at which the bytes will later lie, or at least
    // have the same remainder, because padding depends on it.
    return serializeImage(nullptr, StructureHeader::kSize + StructureHeader::kMaxLength, position,
                          image, typeId, false);
}

std::uint32_t MetadataStructureCodec::serialize(std::uint8_t* output, std::uint32_t room,
                                                std::uintptr_t position, const void* image,
                                                std::uint16_t typeId, bool flag) const {
    return output == nullptr ? 0 : serializeImage(output, room, position, image, typeId, flag);
}

// Answers the bytes used, header included, or 0 on failure; success can never be 0, as the header
// counts. After a failure the output may already hold part of the chunk.
std::uint32_t MetadataStructureCodec::serializeImage(std::uint8_t* output, std::uint32_t room,
                                                     std::uintptr_t position, const void* image,
                                                     std::uint16_t typeId, bool flag) const {
    if (image == nullptr || room < StructureHeader::kSize) {
        return 0;
    }
    const TreeScope scope(*this);
    const MetadataMap* map = nullptr;
    Layout layout;
    if (scope.lookUp(typeId, map) == nullptr || !resolvedLayout(*map, typeId, true, layout) ||
        layout.size == 0) {
        return 0;
    }
    // room has been tested above, so the subtraction cannot wrap. A larger buffer does not raise
    // the limit of kMaxLength.
    const std::uint32_t capacity =
        std::min<std::uint32_t>(room - StructureHeader::kSize, StructureHeader::kMaxLength);
    ChunkSerializer chunk(output != nullptr ? output + StructureHeader::kSize : nullptr,
                          position + StructureHeader::kSize, capacity);
    // The image is reserved first, so its offset is just the alignment padding at the front of the
    // chunk. The copy still contains native handles until the writer replaces them.
    const std::int32_t offset = chunk.reserve(layout.alignment, layout.size);
    if (offset < 0 || !chunk.write(static_cast<std::uint32_t>(offset), image, layout.size)) {
        return 0;
    }
    NativeWriter writer(*map, chunk, static_cast<std::uint32_t>(offset));
    if (!resolvedFixed(*map, typeId) &&
        !writer.writeValue(typeId, static_cast<const std::uint8_t*>(image),
                           static_cast<std::uint32_t>(offset), 0)) {
        return 0;
    }
    // The header comes last because the length is known only when all items have been reserved.
    if (output != nullptr &&
        !StructureHeader::write(output, chunk.getUsed(),
                                StructureHeader::alignmentCode(layout.alignment), flag, true)) {
        return 0;
    }
    return StructureHeader::kSize + chunk.getUsed();
}

std::uint32_t MetadataStructureCodec::getSerializationLength(
    std::uintptr_t position, const AlienStructure& structure) const {
    return serializeAlien(nullptr, StructureHeader::kSize + StructureHeader::kMaxLength, position,
                          structure, false);
}

std::uint32_t MetadataStructureCodec::serialize(std::uint8_t* output, std::uint32_t room,
                                                std::uintptr_t position,
                                                const AlienStructure& structure, bool flag) const {
    return output == nullptr ? 0 : serializeAlien(output, room, position, structure, flag);
}

std::uint32_t MetadataStructureCodec::serializeAlien(std::uint8_t* output, std::uint32_t room,
                                                     std::uintptr_t position,
                                                     const AlienStructure& structure,
                                                     bool flag) const {
    if (room < StructureHeader::kSize) {
        return 0;
    }
    // The structure brings its own metadata, so neither the tree nor its lock is needed here.
    const IDataTypeMetadata& map = structure.getDataTypeMetadata();
    Layout layout;
    if (!resolvedLayout(map, structure.getDataTypeId(), false, layout) || layout.size == 0) {
        return 0;
    }
    const std::uint32_t capacity =
        std::min<std::uint32_t>(room - StructureHeader::kSize, StructureHeader::kMaxLength);
    ChunkSerializer chunk(output != nullptr ? output + StructureHeader::kSize : nullptr,
                          position + StructureHeader::kSize, capacity);
    const std::int32_t offset = chunk.reserve(layout.alignment, layout.size);
    if (offset < 0) {
        return 0;
    }
    // AlienWriter fills in values and flags only, so the gaps between them must be cleared
    // beforehand.
    zero(chunk, static_cast<std::uint32_t>(offset), layout.size);
    AlienWriter writer(map, structure.getAccessor(), chunk, static_cast<std::uint32_t>(offset));
    if (!writer.writeValue(structure.getDataTypeId(), kNone, static_cast<std::uint32_t>(offset),
                           0)) {
        return 0;
    }
    if (output != nullptr &&
        !StructureHeader::write(output, chunk.getUsed(),
                                StructureHeader::alignmentCode(layout.alignment), true, flag)) {
        return 0;
    }
    return StructureHeader::kSize + chunk.getUsed();
}

// Answers a pointer into data, not a copy: the bytes must stay in place until clean has been
// called for that image. Null means failure, and slots changed up to then get their offsets back.
void* MetadataStructureCodec::deserialize(std::uint16_t typeId, void* data, bool /*strict*/,
                                          const MetadataMap* map) const {
    if (data == nullptr) {
        return nullptr;
    }
    const TreeScope scope(*this);
    // A map from the caller is used as it is; the tree is asked only when there is none, though
    // its lock is held in both cases.
    if (map == nullptr) {
        scope.lookUp(typeId, map);
    }
    Layout layout;
    if (map == nullptr || !resolvedLayout(*map, typeId, true, layout) || layout.size == 0) {
        return nullptr;
    }
    auto* header = static_cast<std::uint8_t*>(data);
    const SerializedChunk c = chunkOf(header);
    // The image is used in place, so it must be aligned as its type needs.
    if (c.alignment != layout.alignment) {
        return nullptr;
    }
    std::vector<CreatedHandle> created;
    ImageReader reader(*map, c.chunk, c.length, c.padding, &created, nullptr);
    std::uint8_t* image = c.chunk + c.padding;
    // The image is reserved before the walk, and afterwards the accounted bytes must equal the
    // stated length, so a chunk with unexplained bytes at its end is refused.
    if (!reader.reserveImage(layout.alignment, layout.size) ||
        !reader.readValue(typeId, kNone, image, image + layout.size, 0) ||
        reader.getAccounted() != c.length) {
        releaseCreated(created, SlotsAfterRelease::Restore);
        return nullptr;
    }
    // The tree's lock is still held at this point, which is the permitted order: the tree's first,
    // then the codec's.
    std::lock_guard<std::mutex> guard(mMutex);
    auto& record = mDecoded[image];
    // The bytes were reused for a new structure before the old one was cleaned: only the old
    // handles go, the slots belong to the new one.
    releaseCreated(record, SlotsAfterRelease::Untouched);
    record = std::move(created);
    return image;
}

// Writes into the image's slots, so it must run before the memory is freed or reused. An address
// without a record, such as one already cleaned, is ignored. The type is not needed, as the record
// lists all slots.
void MetadataStructureCodec::clean(void* image, std::uint16_t /*typeId*/) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mDecoded.find(image);
    if (it == mDecoded.end()) {
        return;
    }
    releaseCreated(it->second, SlotsAfterRelease::Zero);
    mDecoded.erase(it);
}

// Reports a structure to the visitor without changing it. The metadata comes from the caller, who
// must keep it valid during the walk, as no tree lock is taken here.
bool MetadataStructureCodec::walk(const UnknownStructure& structure,
                                  const IDataTypeMetadata& metadata,
                                  IStructureDataVisitor& visitor) const {
    auto* data = static_cast<std::uint8_t*>(structure.getData());
    const std::uint16_t typeId = structure.getDataTypeId();
    Layout layout;
    if (data == nullptr || !resolvedLayout(metadata, typeId, true, layout) || layout.size == 0) {
        return false;
    }
    if (structure.isNativeForm()) {
        // A native image has no stated length, so the bounds come from the metadata and from the
        // handles themselves.
        ImageReader reader(metadata, &visitor);
        return reader.readValue(typeId, kNone, data, data + layout.size, 0);
    }
    const SerializedChunk c = chunkOf(data);
    ImageReader reader(metadata, c.chunk, c.length, c.padding, nullptr, &visitor);
    std::uint8_t* image = c.chunk + c.padding;
    // Takes the alignment from the header and does not compare it with the type's, since the walk
    // copies values out and never uses the image in place. Unlike deserialize, it does not ask
    // that the whole length be accounted for.
    return reader.reserveImage(c.alignment, layout.size) &&
           reader.readValue(typeId, kNone, image, image + layout.size, 0);
}

// Makes a serialized copy of a native structure in a block of its own, which passes to the
// returned structure on success. An empty structure is the answer if measuring, allocating or
// writing fails.
UnknownStructure MetadataStructureCodec::copyNative(const UnknownStructure& structure) const {
    const void* image = structure.getData();
    const std::uint16_t typeId = structure.getDataTypeId();
    // Blocks of the allocator are 16-aligned, which gives the padding of position 0.
    const std::uint32_t length = getSerializationLength(0, image, typeId);
    const std::uint32_t wholeRoom = StructureHeader::kSize + StructureHeader::kMaxLength;
    // The measured size is tried first. If the image has grown since it was measured, or the
    // block's address needs other padding, writing fails and a block of the greatest possible size
    // gets the second try.
    for (const std::uint32_t size : {length, wholeRoom}) {
        // A length of 0 means that the image cannot be serialized at all, so the larger block is
        // not tried either.
        if (length == 0) {
            break;
        }
        auto* block = static_cast<std::uint8_t*>(LtMemAlloc(size));
        if (block == nullptr) {
            break;
        }
        // Uses the block's real address as position, so that the padding written here is the one
        // chunkOf will later derive from it.
        if (serialize(block, size, addressOf(block), image, typeId, true) != 0) {
            return UnknownStructure(typeId, structure.getProtocolVersion(), false, true, block);
        }
        LtMemFree(block);
    }
    return UnknownStructure();
}

}  // namespace lattice::protocol_v9
