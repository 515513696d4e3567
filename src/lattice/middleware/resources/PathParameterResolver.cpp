/*
 * Converts path segments, one per call, into the integer values of path parameters and collects
 * them in a reserved cache entry. parse() finds the parameter's type through the whole tree, turns
 * the text into a number and passes it to store(), which writes it at position mResolved. The
 * reserved entry belongs to the resolver until takeEntry() hands it over; otherwise release(),
 * which the destructor also runs, gives it back to the cache.
 */
#include "lattice/middleware/resources/PathParameterResolver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/resources/PathParameterCache.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "platform/ltport/LtPort.h"

namespace lattice::internal {

namespace {

constexpr std::uint16_t kInt32DataTypeId = INT32;
constexpr int kMaxNamedTypeHops = 256;

// Base-10 parsing (leading blanks and a sign allowed) that must take exactly the segment.
bool parseInt32(const char* segment, std::size_t length, std::int32_t& value) {
    // The segment can be followed by a slash instead of a terminator, so it is copied before
    // strtoll reads it. Text of 32 or more characters is refused.
    char text[32];
    if (length >= sizeof text) {
        return false;
    }
    std::memcpy(text, segment, length);
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (end != text + length || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<std::int32_t>(parsed);
    return true;
}

bool segmentEquals(const char* name, const char* segment, std::size_t length) {
    return name != nullptr && std::strlen(name) == length &&
           Ascii7String::noCaseCmp(name, segment, length) == 0;
}

}  // namespace

std::uint16_t PathParameterResolver::takeEntry() {
    const std::uint16_t entry = mEntry;
    // Clearing mEntry keeps the destructor from removing an entry the caller now owns.
    mEntry = metadata::kNone;
    return entry;
}

void PathParameterResolver::release() {
    if (mEntry != metadata::kNone && mCache != nullptr) {
        mCache->removeEntry(mEntry);
    }
    mEntry = metadata::kNone;
}

Result PathParameterResolver::store(std::int32_t value) {
    // Without a reserved entry the value is only counted, and the limit of four values does not
    // apply.
    if (mEntry != metadata::kNone) {
        if (mResolved >= PathParameterCacheEntry::kMaxValues) {
            return kInternalError;
        }
        mCache->getEntryByIndex(mEntry)->mValues[mResolved] = value;
    }
    ++mResolved;
    return kOk;
}

Result PathParameterResolver::parse(const MetadataMap& map, const metadata::Path& node,
                                    const char* segment, std::size_t length) {
    // The entry is reserved before the segment is known to match and stays reserved after
    // kNotFound, so the next parameter node tried reuses it.
    if (mEntry == metadata::kNone && mCache != nullptr &&
        mClientId.getLocalClientId() != metadata::kNone) {
        mEntry = mCache->addEntry();
        if (mEntry == PathParameterCache::kNoIndex) {
            mEntry = metadata::kNone;
            if (gSystemEventEnabled[MAIN][WRN]) {
                LtSystemEvent(MAIN, WRN, "Path parameter cache full");
            }
            return kNoRoom;
        }
    }

    const metadata::Parameter* parameter = map.getParameterById(node.pathParameterId);
    if (parameter == nullptr) {
        return kInternalError;
    }
    std::uint16_t typeId = parameter->dataTypeId;
    const MetadataMap* typeMap = nullptr;
    const metadata::DataType* type = mTree.getDataTypeById(typeId, typeMap);
    // A chain of named types that leads back to itself ends with an error after 256 steps instead
    // of looping forever.
    for (int hops = 0; type != nullptr && type->kind == metadata::KIND_NAMED; ++hops) {
        if (hops == kMaxNamedTypeHops) {
            return kInternalError;
        }
        typeId = type->getTargetId();
        type = mTree.getDataTypeById(typeId, typeMap);
    }
    if (type == nullptr) {
        return kInternalError;
    }

    std::int32_t value = 0;
    if (type->kind == metadata::KIND_SCALAR) {
        if (parameter->dataTypeId != kInt32DataTypeId) {
            return kInternalError;
        }
        if (!parseInt32(segment, length, value)) {
            return kNotFound;
        }
        return store(value);
    }
    if (type->kind != metadata::KIND_ENUMERATION || type->getBaseTypeId() != kInt32DataTypeId) {
        return kInternalError;
    }
    // List and name ids are looked up in the map that defined the type, which may differ from the
    // node's own map.
    const metadata::EnumerationItemList list =
        typeMap->getEnumerationItemList(type->getEnumerationListId());
    if (list.first == nullptr) {
        return kInternalError;
    }
    if (list.getCount() == 0) {
        return kNotFound;
    }
    std::int32_t number = 0;
    // An empty segment would parse as 0 and match an item with value 0; the length test rules that
    // out.
    const bool numeric = length > 0 && parseInt32(segment, length, number);
    for (std::uint32_t i = 0; i < list.getCount(); ++i) {
        const std::uint16_t nameId =
            list.isCompact() ? list.compactItems()[i] : list.items()[i].nameId;
        // In a compact list the value is the item's position, so the third name has value 2.
        const std::int32_t itemValue =
            list.isCompact() ? static_cast<std::int32_t>(i) : list.items()[i].value;
        const char* name = typeMap->getString(nameId);
        if (name == nullptr) {
            return kInternalError;
        }
        if ((numeric && itemValue == number) || segmentEquals(name, segment, length)) {
            return store(itemValue);
        }
    }
    return kNotFound;
}

}  // namespace lattice::internal
