#include "lattice/middleware/metadata/DataTypeLayout.h"

#include <algorithm>

#include "lattice/middleware/metadata/ValueType.h"

namespace lattice {

namespace {

constexpr int kMaxDepth = 32;

bool scalarLayout(std::uint8_t valueType, std::uint32_t& size, std::uint8_t& alignment) {
    if (valueType == STRING) {
        size = alignment = 4;  // the handle of the text
        return true;
    }
    return visitScalarType(
        valueType,
        [&](auto tag) {
            alignment = static_cast<std::uint8_t>(sizeof(typename decltype(tag)::Type));
            size = alignment;
            return true;
        },
        [] { return false; });
}

std::uint32_t roundUp(std::uint32_t value, std::uint32_t multiple) {
    return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

bool calculate(const IDataTypeMetadata& map, const metadata::DataType* type, std::uint32_t& size,
               std::uint8_t& alignment, int depth) {
    for (; type != nullptr && depth < kMaxDepth; ++depth) {
        switch (type->kind) {
            case metadata::KIND_NAMED:
                type = map.getDataType(type->getTargetId());
                continue;
            case metadata::KIND_ENUMERATION:
                type = map.getDataType(type->getBaseTypeId());
                continue;
            case metadata::KIND_SCALAR:
                return scalarLayout(type->getValueType(), size, alignment);
            case metadata::KIND_ARRAY:
                size = 8;
                alignment = 4;
                return true;
            case metadata::KIND_STRUCTURE: {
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
                    std::uint32_t s = 4;
                    std::uint8_t a = 4;
                    if (property->isInlineStorage() &&
                        (!calculate(map, propertyType, s, a, depth + 1) || s == 0)) {
                        return false;
                    }
                    largest = std::max(largest, a);
                    if (!property->isRequired()) {
                        s = roundUp(s + a, a);
                    }
                    total = roundUp(total, a) + s;
                }
                size = roundUp(total, largest);
                alignment = largest;
                return true;
            }
            default:
                return false;
        }
    }
    return false;
}

bool fixed(const IDataTypeMetadata& map, const metadata::DataType* type, int depth) {
    for (; type != nullptr && depth < kMaxDepth; ++depth) {
        switch (type->kind) {
            case metadata::KIND_SCALAR:
                return type->getValueType() != STRING;
            case metadata::KIND_NAMED:
                type = map.getDataType(type->getTargetId());
                continue;
            case metadata::KIND_ARRAY:
                return false;
            case metadata::KIND_STRUCTURE: {
                const std::uint16_t* list = map.getPropertyList(type->getPropertyListId());
                for (; list != nullptr && *list != metadata::kNone; ++list) {
                    const metadata::Property* property = map.getProperty(*list);
                    if (property == nullptr || !property->isInlineStorage() ||
                        !fixed(map, map.getDataType(property->dataTypeId), depth + 1)) {
                        return false;
                    }
                }
                return true;
            }
            default:
                return true;
        }
    }
    return false;
}

}  // namespace

bool calculateDataTypeSizeAndAlignment(const IDataTypeMetadata& dataTypeMetadata,
                                       const metadata::DataType& dataType, std::uint32_t& size,
                                       std::uint8_t& alignment) {
    return calculate(dataTypeMetadata, &dataType, size, alignment, 0);
}

bool getDataTypeSizeAndAlignment(const metadata::DataType& dataType, std::uint32_t& size,
                                 std::uint8_t& alignment) {
    switch (dataType.kind) {
        case metadata::KIND_STRUCTURE:
            size = dataType.getLayout() >> 6;
            alignment = static_cast<std::uint8_t>(((dataType.getLayout() >> 3) & 0x07) + 1);
            return true;
        case metadata::KIND_ARRAY:
            size = 8;
            alignment = 4;
            return true;
        case metadata::KIND_SCALAR:
            return scalarLayout(dataType.getValueType(), size, alignment);
        default:
            return false;
    }
}

bool isFixedSize(const IDataTypeMetadata& dataTypeMetadata, const metadata::DataType& dataType) {
    return fixed(dataTypeMetadata, &dataType, 0);
}

}  // namespace lattice
