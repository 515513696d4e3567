#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>

#include "legacy/model/base/Unit.h"

namespace sjson {
class Value;
}

namespace Parley {
namespace Serialization {

// Field type codes of a table row.
enum StructFieldType : uint32_t {
    End = 0,
    UInt8 = 1,
    Int8 = 2,
    UInt16 = 3,
    Int16 = 4,
    UInt32 = 5,
    Int32 = 6,
    Float = 7,
    String = 8,
    Bool = 9,
};

// One field of a fixed-layout device structure. A table is an array of rows ending with a row
// whose path is null (or whose type is End). Numbers are little-endian; the structure holds them
// in `unit`, trees and JSON in that unit's base unit.
struct StructMap {
    const char* path;  // dotted key
    uint64_t offset;
    uint32_t type;  // StructFieldType
    uint32_t size;  // byte width; for text the fixed length of the field
    Unit::UnitType unit;
};

// The four conversions differ on purpose in missing keys, booleans, duplicate paths and errors,
// because the device drivers that use them rely on each one's own rules:
// - StructToTree: Bool rows are skipped; a later row with the same path wins; a failed unit
//   conversion throws.
// - TreeToStruct: a missing or non-numeric key writes 0; a missing text key throws after the field
//   was cleared; Bool rows are skipped.
// - StructToJson: an earlier row with the same path wins; a row that cannot be placed or
//   converted is logged and skipped.
// - JsonToStruct: a missing key, a value of another type or a failed conversion leaves the field
//   unchanged, silently.
// Integers are rounded half away from zero and stored in the field's width (300 in a one-byte
// field stores 44); values beyond the 32-bit range (64-bit for UInt32) are clamped first.
// Every row's field must lie inside the structure; the tables are the drivers' own.
boost::property_tree::ptree StructToTree(const StructMap* table, const void* structure);
bool TreeToStruct(const StructMap* table, void* structure, const boost::property_tree::ptree& tree);
sjson::Value StructToJson(const StructMap* table, const void* structure);
bool JsonToStruct(const StructMap* table, void* structure, const sjson::Value& json);

// The end of the furthest field: the bytes a structure of this table spans.
size_t StructSize(const StructMap* table);

}  // namespace Serialization
}  // namespace Parley
