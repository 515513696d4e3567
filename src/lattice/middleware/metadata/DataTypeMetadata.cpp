/*
 * Resolves data types and translates enumeration items between name and value, using only the
 * virtual getters, so that it works for every view of the metadata. Aliases are followed by one
 * shared walk with a hop limit. Items are searched in one of two list forms: in a compact list the
 * position is the value, in a full list each item carries its own. What cannot be found comes back
 * as null or false.
 */
#include "lattice/middleware/metadata/DataTypeMetadata.h"

#include <cstring>

#include "lattice/middleware/base/Ascii7String.h"

namespace lattice {

namespace {

// Chains of named types are short; a longer one can only be a loop in foreign metadata.
constexpr int kMaxNamedTypeHops = 256;

// id moves along with each hop, so after a failure it no longer holds the caller's value. The byte
// stream type is returned as it is, although it is a named type.
const metadata::DataType* followNamedTypes(const IDataTypeMetadata& map, std::uint16_t& id) {
    const metadata::DataType* type = map.getDataType(id);
    for (int hops = 0; type != nullptr && type->kind == metadata::KIND_NAMED &&
                       id != metadata::kByteStreamDataTypeId;
         ++hops) {
        // 256 hops are followed; a chain that needs one more gives null.
        if (hops == kMaxNamedTypeHops) {
            return nullptr;
        }
        id = type->getTargetId();
        type = map.getDataType(id);
    }
    return type;
}

}  // namespace

bool equalsNoCase(const char* left, const char* right) {
    if (left == nullptr || right == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(left);
    // Lengths are compared first, so that the case-blind comparison covers both texts in full and
    // a prefix does not match. A null text equals nothing, not even another null.
    return std::strlen(right) == length && Ascii7String::noCaseCmp(left, right, length) == 0;
}

const metadata::DataType* IDataTypeMetadata::getBaseDataType(std::uint16_t& id) const {
    const metadata::DataType* type = followNamedTypes(*this, id);
    // One step only: the base is returned as found, even if it is a named type itself.
    if (type != nullptr && type->kind == metadata::KIND_ENUMERATION) {
        id = type->getBaseTypeId();
        type = getDataType(id);
    }
    return type;
}

const metadata::DataType* IDataTypeMetadata::getEnumOrBaseDataType(std::uint16_t& id) const {
    return followNamedTypes(*this, id);
}

bool IDataTypeMetadata::findEnumerationItemValueByName(std::uint16_t enumerationTypeId,
                                                       const char* name,
                                                       std::int32_t& value) const {
    const metadata::DataType* type = getDataType(enumerationTypeId);
    if (type == nullptr || name == nullptr) {
        return false;
    }
    // The given id is not followed through named types, so an alias has to be resolved with
    // getEnumOrBaseDataType first.
    const metadata::EnumerationItemList list = getEnumerationItemList(type->getEnumerationListId());
    for (std::uint32_t i = 0; i < list.getCount(); ++i) {
        if (list.isCompact()) {
            if (equalsNoCase(getString(list.compactItems()[i]), name)) {
                // In the compact form only names are stored: the item at position 2 has the value
                // 2.
                value = static_cast<std::int32_t>(i);
                return true;
            }
        } else if (equalsNoCase(getString(list.items()[i].nameId), name)) {
            value = list.items()[i].value;
            return true;
        }
    }
    return false;
}

const char* IDataTypeMetadata::findEnumerationItemNameByValue(std::uint16_t enumerationTypeId,
                                                              std::int32_t value) const {
    const metadata::DataType* type = getDataType(enumerationTypeId);
    if (type == nullptr) {
        return nullptr;
    }
    const metadata::EnumerationItemList list = getEnumerationItemList(type->getEnumerationListId());
    if (list.isCompact()) {
        // The value is used directly as an index below, so it must lie between 0 and count - 1.
        if (value < 0 || static_cast<std::uint32_t>(value) >= list.getCount()) {
            return nullptr;
        }
        return getString(list.compactItems()[value]);
    }
    for (std::uint32_t i = 0; i < list.getCount(); ++i) {
        // Values in a full list may have gaps and any order, hence the search; of two items with
        // the same value the first one gives the name.
        if (list.items()[i].value == value) {
            return getString(list.items()[i].nameId);
        }
    }
    return nullptr;
}

}  // namespace lattice
