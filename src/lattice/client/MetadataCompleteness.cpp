#include "lattice/client/MetadataCompleteness.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lattice/client/MetadataContainer.h"

namespace ltclient {

namespace LT_RES = lattice::LT_RES;

namespace {

bool hasText(const MetadataContainer& container, std::uint16_t id) {
    std::string text;
    return container.get(id, text);
}

bool checkDataType(const MetadataContainer& container, const LT_RES::DataTypeMetadata& type,
                   std::vector<std::uint16_t>& visited) {
    // A type met again on the way down is being checked already: a structure that holds
    // itself is legal, and cyclic metadata must not recurse without end.
    if (std::find(visited.begin(), visited.end(), type.id) != visited.end()) {
        return true;
    }
    visited.push_back(type.id);
    if (type.hasNameId && !hasText(container, type.nameId)) {
        return false;
    }
    const auto check = [&](std::uint16_t id) {
        LT_RES::DataTypeMetadata referenced;
        return container.get(id, referenced) && checkDataType(container, referenced, visited);
    };
    switch (type.type) {
        case LT_RES::DATA_TYPE_SCALAR:
            return !type.hasScalarType || container.getDataType(type.scalarType) != nullptr;
        case LT_RES::DATA_TYPE_STRUCTURE:
            if (type.hasProperties) {
                for (std::uint8_t i = 0; i < type.propertyCount && i < type.kMaxEntries; ++i) {
                    if (!hasText(container, type.properties[i].nameId) ||
                        !check(type.properties[i].dataTypeId)) {
                        return false;
                    }
                }
            }
            return true;
        case LT_RES::DATA_TYPE_ENUMERATION:
            if (type.hasBaseTypeId && !check(type.baseTypeId)) {
                return false;
            }
            if (type.hasItems) {
                for (std::uint8_t i = 0; i < type.itemCount && i < type.kMaxEntries; ++i) {
                    if (!hasText(container, type.items[i].nameId)) {
                        return false;
                    }
                }
            }
            return true;
        case LT_RES::DATA_TYPE_NAMED:
        case LT_RES::DATA_TYPE_ARRAY:
            return !type.hasBaseTypeId || check(type.baseTypeId);
        default:
            return true;
    }
}

}  // namespace

bool isDataTypeComplete(const MetadataContainer& container, const LT_RES::DataTypeMetadata& type) {
    std::vector<std::uint16_t> visited;
    return checkDataType(container, type, visited);
}

bool isDataTypeComplete(const MetadataContainer& container, std::uint16_t id) {
    auto type = std::make_unique<LT_RES::DataTypeMetadata>();
    return container.get(id, *type) && isDataTypeComplete(container, *type);
}

}  // namespace ltclient
