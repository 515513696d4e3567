/*
 * Works out the size and alignment a type has inside a structure, and whether its size is fixed,
 * by walking the metadata. Named types are followed in a loop while structures recurse into their
 * properties, and both kinds of step use up the same depth limit, so a loop in the metadata ends
 * in failure. Each public walk makes its own Memo, so no state outlives a call.
 * getDataTypeSizeAndAlignment does no walk and reads what the type record itself holds.
 */
#include "lattice/middleware/metadata/DataTypeLayout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "lattice/middleware/metadata/ValueType.h"

namespace lattice {

namespace {

// Levels 0 to 31 are usable; a walk that would need level 32 fails.
constexpr int kMaxDepth = 32;

bool scalarLayout(std::uint8_t valueType, std::uint32_t& size, std::uint8_t& alignment) {
    if (valueType == STRING) {
        size = alignment = 4;  // the handle of the text
        return true;
    }
    return visitScalarType(
        valueType,
        [&](auto tag) {
            // A scalar is aligned to its own size: a type of 8 bytes gets size 8 and alignment 8.
            alignment = static_cast<std::uint8_t>(sizeof(typename decltype(tag)::Type));
            size = alignment;
            return true;
        },
        [] { return false; });
}

// Works for multiples that are not powers of two as well: 5 rounded to 4 gives (5 + 3) / 4 * 4 =
// 8. Zero is let through because a structure without properties ends with alignment 0.
std::uint32_t roundUp(std::uint32_t value, std::uint32_t multiple) {
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

// Structures already walked in one call, so that a type used by many properties is walked
// once: otherwise each level of a nest whose structures hold the next one twice doubles the
// work. Only successes are kept (a failure ends the whole walk). `height` is how many levels
// the walk went below the structure, so that a reuse deeper down still meets the depth limit.
template <typename Found>
class Memo {
public:
    struct Entry {
        Found found;
        int height;
    };

    // Structures are matched by the address of their record. The first 16 are scanned in order and
    // later ones are looked up in the hash map.
    const Entry* find(const metadata::DataType* type) const {
        for (std::size_t i = 0; i < mFewCount; ++i) {
            if (mFew[i].first == type) {
                return &mFew[i].second;
            }
        }
        auto it = mMore.find(type);
        return it == mMore.end() ? nullptr : &it->second;
    }

    // Does not look for duplicates: callers add a structure only after find missed it. A structure
    // that contains itself never gets here, since its walk fails first.
    void add(const metadata::DataType* type, const Found& found, int height) {
        if (mFewCount < mFew.size()) {
            mFew[mFewCount++] = {type, Entry{found, height}};
        } else {
            mMore.emplace(type, Entry{found, height});
        }
    }

private:
    // Most types hold few structures: those need no heap.
    std::array<std::pair<const metadata::DataType*, Entry>, 16> mFew{};
    std::size_t mFewCount = 0;
    std::unordered_map<const metadata::DataType*, Entry> mMore;
};

struct Layout {
    std::uint32_t size;
    std::uint8_t alignment;
};

// `deepest` receives the deepest level the walk reached.
bool calculate(const IDataTypeMetadata& map, const metadata::DataType* type, std::uint32_t& size,
               std::uint8_t& alignment, int depth, int& deepest, Memo<Layout>& memo) {
    for (; type != nullptr && depth < kMaxDepth; ++depth) {
        deepest = std::max(deepest, depth);
        switch (type->kind) {
            case metadata::KIND_NAMED:
                type = map.getDataType(type->getTargetId());
                continue;
            case metadata::KIND_ENUMERATION:
                // An enumeration is laid out as its base type.
                type = map.getDataType(type->getBaseTypeId());
                continue;
            case metadata::KIND_SCALAR:
                return scalarLayout(type->getValueType(), size, alignment);
            case metadata::KIND_ARRAY:
                // The same for any array; the element type is not looked at, so an array also ends
                // the walk.
                size = 8;
                alignment = 4;
                return true;
            case metadata::KIND_STRUCTURE: {
                if (const auto* known = memo.find(type)) {
                    // Example: a structure first walked at level 2 that reached level 5 has height
                    // 3. Reused at level 28 it reaches 31 and passes; at level 29 it would reach
                    // 32 and fails, just as a fresh walk would.
                    if (depth + known->height >= kMaxDepth) {
                        return false;
                    }
                    deepest = std::max(deepest, depth + known->height);
                    size = known->found.size;
                    alignment = known->found.alignment;
                    return true;
                }
                // Raised by the nested calls to the deepest level under this structure; the
                // difference to depth becomes the stored height, 0 when nothing is nested.
                int below = depth;
                std::uint32_t total = 0;
                std::uint8_t largest = 0;
                const std::uint16_t* list = map.getPropertyList(type->getPropertyListId());
                for (; list != nullptr && *list != metadata::kNone; ++list) {
                    const metadata::Property* property = map.getProperty(*list);
                    const metadata::DataType* propertyType =
                        property != nullptr ? map.getDataType(property->dataTypeId) : nullptr;
                    if (propertyType == nullptr) {
                        return false;
                    }
                    // A property without inline storage takes 4 bytes aligned to 4, whatever its
                    // type. The type must still exist, but it is not walked.
                    std::uint32_t s = 4;
                    std::uint8_t a = 4;
                    if (property->isInlineStorage() &&
                        (!calculate(map, propertyType, s, a, depth + 1, below, memo) || s == 0)) {
                        return false;
                    }
                    largest = std::max(largest, a);
                    if (!property->isRequired()) {
                        // An optional property grows by one unit of its alignment: size 4 with
                        // alignment 4 becomes 8, size 8 with alignment 4 becomes 12, size 1 with
                        // alignment 1 becomes 2.
                        s = roundUp(s + a, a);
                    }
                    // Pads up to the property's alignment, then adds it. A required 1-byte
                    // property followed by a required 4-byte one gives 1, then 4 + 4 = 8.
                    total = roundUp(total, a) + s;
                }
                // Padding at the end keeps the size a multiple of the alignment: 4 bytes followed
                // by 1 give 5, rounded up to 8.
                size = roundUp(total, largest);
                alignment = largest;
                memo.add(type, Layout{size, alignment}, below - depth);
                deepest = std::max(deepest, below);
                return true;
            }
            default:
                return false;
        }
    }
    // Reached when a type id led nowhere or the depth ran out.
    return false;
}

// Only structures found fixed are kept: "not fixed" ends the walk.
bool fixed(const IDataTypeMetadata& map, const metadata::DataType* type, int depth, int& deepest,
           Memo<bool>& memo) {
    for (; type != nullptr && depth < kMaxDepth; ++depth) {
        deepest = std::max(deepest, depth);
        switch (type->kind) {
            case metadata::KIND_SCALAR:
                // A string's layout holds only a handle, so the text's own length is open.
                return type->getValueType() != STRING;
            case metadata::KIND_NAMED:
                type = map.getDataType(type->getTargetId());
                continue;
            case metadata::KIND_ARRAY:
                return false;
            case metadata::KIND_STRUCTURE: {
                if (const auto* known = memo.find(type)) {
                    if (depth + known->height >= kMaxDepth) {
                        return false;
                    }
                    deepest = std::max(deepest, depth + known->height);
                    // Being in the memo is the answer, so the stored flag need not be read.
                    return true;
                }
                int below = depth;
                const std::uint16_t* list = map.getPropertyList(type->getPropertyListId());
                for (; list != nullptr && *list != metadata::kNone; ++list) {
                    const metadata::Property* property = map.getProperty(*list);
                    // Here a property stored elsewhere makes the structure not fixed, whereas
                    // calculate just counts 4 bytes for it. Optional properties make no
                    // difference.
                    if (property == nullptr || !property->isInlineStorage() ||
                        !fixed(map, map.getDataType(property->dataTypeId), depth + 1, below,
                               memo)) {
                        return false;
                    }
                }
                memo.add(type, true, below - depth);
                deepest = std::max(deepest, below);
                return true;
            }
            default:
                // Enumerations end here, without a look at their base type.
                return true;
        }
    }
    return false;
}

}  // namespace

bool calculateDataTypeSizeAndAlignment(const IDataTypeMetadata& dataTypeMetadata,
                                       const metadata::DataType& dataType, std::uint32_t& size,
                                       std::uint8_t& alignment) {
    Memo<Layout> memo;
    int deepest = 0;
    return calculate(dataTypeMetadata, &dataType, size, alignment, 0, deepest, memo);
}

bool getDataTypeSizeAndAlignment(const metadata::DataType& dataType, std::uint32_t& size,
                                 std::uint8_t& alignment) {
    switch (dataType.kind) {
        case metadata::KIND_STRUCTURE:
            // The layout word holds the size from bit 6 up and the alignment less one in bits 3 to
            // 5. Size 12 with alignment 4 is 12 * 64 + 3 * 8 = 792: 792 >> 6 is 12, and (99 & 7) +
            // 1 is 4. The field can express alignments 1 to 8.
            size = dataType.getLayout() >> 6;
            alignment = static_cast<std::uint8_t>(((dataType.getLayout() >> 3) & 0x07) + 1);
            return true;
        case metadata::KIND_ARRAY:
            size = 8;
            alignment = 4;
            return true;
        case metadata::KIND_SCALAR:
            return scalarLayout(dataType.getValueType(), size, alignment);
        // Named types and enumerations would need a lookup of another type, so they are refused.
        default:
            return false;
    }
}

bool isFixedSize(const IDataTypeMetadata& dataTypeMetadata, const metadata::DataType& dataType) {
    Memo<bool> memo;
    int deepest = 0;
    return fixed(dataTypeMetadata, &dataType, 0, deepest, memo);
}

}  // namespace lattice
