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

// A type chain longer than the middleware's nesting of a value cannot be laid out or coded.
constexpr std::size_t kMaxTypeChain = 64;

// The type's own names and the types it refers to; false where a name is missing.
bool ownPartsPresent(const MetadataContainer& container, const LT_RES::DataTypeMetadata& type,
                     std::vector<std::uint16_t>& referenced) {
    if (type.hasNameId && !hasText(container, type.nameId)) return false;
    switch (type.type) {
        case LT_RES::DATA_TYPE_SCALAR:
            return !type.hasScalarType || container.getDataType(type.scalarType) != nullptr;
        case LT_RES::DATA_TYPE_STRUCTURE:
            if (type.hasProperties) {
                for (std::uint8_t i = 0; i < type.propertyCount && i < type.kMaxEntries; ++i) {
                    if (!hasText(container, type.properties[i].nameId)) return false;
                    referenced.push_back(type.properties[i].dataTypeId);
                }
            }
            return true;
        case LT_RES::DATA_TYPE_ENUMERATION:
            if (type.hasBaseTypeId) referenced.push_back(type.baseTypeId);
            if (type.hasItems) {
                for (std::uint8_t i = 0; i < type.itemCount && i < type.kMaxEntries; ++i)
                    if (!hasText(container, type.items[i].nameId)) return false;
            }
            return true;
        case LT_RES::DATA_TYPE_NAMED:
        case LT_RES::DATA_TYPE_ARRAY:
            if (type.hasBaseTypeId) referenced.push_back(type.baseTypeId);
            return true;
        default:
            return true;
    }
}

}  // namespace

// Breadth first, each type once: a type met again (a structure that holds itself, cyclic
// metadata from a device) is checked already, and a chain is as long as its shortest way down.
bool isDataTypeComplete(const MetadataContainer& container, const LT_RES::DataTypeMetadata& type) {
    std::vector<bool> visited(std::size_t{1} << 16);
    visited[type.id] = true;
    std::vector<std::uint16_t> level;
    if (!ownPartsPresent(container, type, level)) return false;
    auto referenced = std::make_unique<LT_RES::DataTypeMetadata>();
    // The type asked about may come from elsewhere; referred to, it must be in the container.
    bool rootLooked = false;
    for (std::size_t depth = 1; !level.empty(); ++depth) {
        std::vector<std::uint16_t> next;
        for (const std::uint16_t id : level) {
            if (visited[id]) {
                if (id == type.id && !rootLooked) {
                    rootLooked = true;
                    if (!container.get(id, *referenced)) return false;
                }
                continue;
            }
            visited[id] = true;
            if (depth > kMaxTypeChain) return false;
            *referenced = LT_RES::DataTypeMetadata();
            if (!container.get(id, *referenced) ||
                !ownPartsPresent(container, *referenced, next))
                return false;
        }
        level = std::move(next);
    }
    return true;
}

bool isDataTypeComplete(const MetadataContainer& container, std::uint16_t id) {
    auto type = std::make_unique<LT_RES::DataTypeMetadata>();
    return container.get(id, *type) && isDataTypeComplete(container, *type);
}

}  // namespace ltclient
