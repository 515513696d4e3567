/*
 * Copies values between a raw structure and a property tree or JSON object, steered by a table
 * whose rows give each field's path, type, unit and offset. Each conversion walks the rows up to
 * the terminator and reaches the fields through the same small readers and writers, which turn
 * units and byte order. The structure must span at least StructSize(table) bytes. Absent input is
 * treated differently: TreeToStruct writes zero for a number and throws for a text, while
 * JsonToStruct leaves the field alone.
 */
#include "legacy/model/base/StructMap.h"

#include <boost/math/special_functions/round.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "platform/json/Value.h"

namespace Parley {
namespace Serialization {

namespace {

// Each walk over a table relies on this test, so a table needs a last row with a null path or the
// type End.
bool endsTable(const StructMap& row) { return row.path == nullptr || row.type == End; }

// Relies on the numeric types lying between UInt8 and Float in the enumeration; a new type placed
// there is treated as a number.
bool isNumeric(uint32_t type) { return type >= UInt8 && type <= Float; }

unsigned widthOf(uint32_t type) {
    switch (type) {
        case UInt8:
        case Int8:
        case Bool:
            return 1;
        case UInt16:
        case Int16:
            return 2;
        default:
            return 4;
    }
}

// Working in bytes lets fields sit at unaligned offsets and fixes the order: 34 12 reads as 0x1234
// on every host.
uint32_t loadLittleEndian(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}

void storeLittleEndian(uint8_t* p, unsigned width, uint64_t v) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const uint8_t* fieldOf(const StructMap& row, const void* structure) {
    return static_cast<const uint8_t*>(structure) + row.offset;
}

uint8_t* fieldOf(const StructMap& row, void* structure) {
    return static_cast<uint8_t*>(structure) + row.offset;
}

// The field as a 64-bit integer, zero- or sign-extended by its type.
int64_t readInteger(const StructMap& row, const void* structure) {
    // The cast per type decides the sign: a byte FF gives -1 as Int8 and 255 as UInt8. UInt32
    // values stay positive because the result has 64 bits.
    const uint32_t raw = loadLittleEndian(fieldOf(row, structure), widthOf(row.type));
    switch (row.type) {
        case Int8:
            return static_cast<int8_t>(raw);
        case Int16:
            return static_cast<int16_t>(raw);
        case Int32:
            return static_cast<int32_t>(raw);
        default:
            return raw;
    }
}

// The field in the base unit of the row's unit.
double readNumber(const StructMap& row, const void* structure) {
    double value;
    if (row.type == Float) {
        const uint32_t raw = loadLittleEndian(fieldOf(row, structure), 4);
        // The bits are copied, not converted, since raw holds the float's representation.
        float f;
        std::memcpy(&f, &raw, sizeof f);
        value = f;
    } else {
        value = static_cast<double>(readInteger(row, structure));
    }
    // Convert takes the target unit first and the source unit second; writeNumber passes them the
    // other way round.
    return Unit::Convert(Unit::InternalTypeForUnit(row.unit), row.unit, value);
}

std::string readText(const StructMap& row, const void* structure) {
    const char* text = reinterpret_cast<const char*>(fieldOf(row, structure));
    // The bound matters for a text that fills its field, which has no NUL to stop at.
    return std::string(text, strnlen(text, row.size));
}

void writeText(const StructMap& row, void* structure, const std::string& text) {
    uint8_t* field = fieldOf(row, structure);
    // No NUL is added and the rest of the field is not touched, so callers zero the field first. A
    // text longer than the field is cut, and one of exactly its size leaves no terminator.
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), row.size));
}

// Stores a value given in the row's base unit: converted to the row's unit, integers rounded half
// away from zero. Throws for a failed conversion and, for integers, a value that is not finite.
void writeNumber(const StructMap& row, void* structure, double value) {
    value = Unit::Convert(row.unit, Unit::InternalTypeForUnit(row.unit), value);
    uint8_t* field = fieldOf(row, structure);
    if (row.type == Float) {
        const float f = static_cast<float>(value);
        uint32_t raw;
        std::memcpy(&raw, &f, sizeof raw);
        storeLittleEndian(field, 4, raw);
        return;
    }
    const double rounded = boost::math::round(value);  // throws when not finite
    // The value is clamped to the 32-bit intermediate (64-bit for UInt32) so that a huge value
    // has a defined result; only the field's own width wraps.
    int64_t integer;
    if (row.type == UInt32) {
        // The largest int64_t has no exact double, so the test uses 2^63 itself with >=; casting
        // that value would be undefined. Within the range the low 32 bits are kept: -1 is stored
        // as 4294967295, and 4294967301 as 5.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (rounded >= kTwoTo63)
            integer = std::numeric_limits<int64_t>::max();
        else if (rounded < -kTwoTo63)
            integer = std::numeric_limits<int64_t>::min();
        else
            integer = static_cast<int64_t>(rounded);
    } else {
        // Both 32-bit limits are exact as doubles, so plain comparisons are enough. A UInt8 row
        // stores 300 as 44, while 3e9 is first clamped to 2147483647 and then stored as 255.
        if (rounded > std::numeric_limits<int32_t>::max())
            integer = std::numeric_limits<int32_t>::max();
        else if (rounded < std::numeric_limits<int32_t>::min())
            integer = std::numeric_limits<int32_t>::min();
        else
            integer = static_cast<int32_t>(rounded);
    }
    storeLittleEndian(field, widthOf(row.type), static_cast<uint64_t>(integer));
}

// The result has at least one part, so back() is valid for the callers: an empty path gives one
// empty name, and "a..b" gives three parts with an empty middle one.
std::vector<std::string> splitPath(const char* path) {
    std::vector<std::string> parts(1);
    for (const char* p = path; *p; ++p) {
        if (*p == '.')
            parts.emplace_back();
        else
            parts.back() += *p;
    }
    return parts;
}

}  // namespace

boost::property_tree::ptree StructToTree(const StructMap* table, const void* structure) {
    boost::property_tree::ptree tree;
    for (const StructMap* row = table; !endsTable(*row); ++row) {
        if (isNumeric(row->type))
            tree.put(row->path, readNumber(*row, structure));
        else if (row->type == String)
            tree.put(row->path, readText(*row, structure));
    }
    return tree;
}

bool TreeToStruct(const StructMap* table, void* structure,
                  const boost::property_tree::ptree& tree) {
    for (const StructMap* row = table; !endsTable(*row); ++row) {
        if (isNumeric(row->type)) {
            // A missing or unreadable number counts as 0.0 in the base unit and still goes through
            // the conversion to the row's unit.
            writeNumber(*row, structure, tree.get_optional<double>(row->path).value_or(0.0));
        } else if (row->type == String) {
            // The field is cleared before the lookup. get_child throws for a missing path, which
            // leaves this text empty, the earlier rows written and the later ones untouched.
            std::memset(fieldOf(*row, structure), 0, row->size);
            writeText(*row, structure, tree.get_child(row->path).data());
        }
    }
    return true;
}

sjson::Value StructToJson(const StructMap* table, const void* structure) {
    sjson::Value result{sjson::Object{}};
    for (const StructMap* row = table; !endsTable(*row); ++row) {
        if (row->type > Bool) continue;
        // The try covers a single row, so a failing conversion or path costs that row alone and
        // the walk goes on.
        try {
            const std::vector<std::string> parts = splitPath(row->path);
            sjson::Object* object = &result.getObject();
            for (size_t i = 0; i + 1 < parts.size(); ++i) {
                // try_emplace keeps a member that exists, so the rows "a.b" and "a.c" share one
                // object "a". If "a" already holds a number, getObject throws and the row is
                // logged and left out.
                auto it = object->try_emplace(parts[i], sjson::Object{}).first;
                object = &it->second.getObject();  // throws for a member that is no object
            }
            // The first row with a path wins; later ones are skipped without a log line.
            if (object->count(parts.back())) continue;
            // Integers without a unit stay integers in the JSON. Those with a unit become reals,
            // because the conversion can give a fraction.
            sjson::Value value;
            if (row->type == String)
                value = readText(*row, structure);
            else if (row->type == Bool)
                value = *fieldOf(*row, structure) != 0;
            else if (row->type == Float || row->unit != Unit::None)
                value = readNumber(*row, structure);
            else
                value = static_cast<long long>(readInteger(*row, structure));
            object->emplace(parts.back(), std::move(value));
        } catch (const std::exception&) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Setting value failed for node with name %s.", row->path);
        }
    }
    return result;
}

bool JsonToStruct(const StructMap* table, void* structure, const sjson::Value& json) {
    // Input that is no object leaves the structure unchanged and is reported in the log only, as
    // the result is true here too.
    if (json.type() != sjson::Value::Type::Object) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Unhandled exception while parsing json.");
        return true;
    }
    for (const StructMap* row = table; !endsTable(*row); ++row) {
        if (row->type > Bool) continue;
        const sjson::Value* member = &json;
        for (const std::string& part : splitPath(row->path)) {
            // For the path "a.b", a number at "a" ends the search just as a missing "a" does.
            if (member->type() != sjson::Value::Type::Object) {
                member = nullptr;
                break;
            }
            const auto& object = member->getObject();
            auto it = object.find(part);
            member = it == object.end() ? nullptr : &it->second;
            if (!member) break;
        }
        // An absent member keeps the field's present value, so a partial JSON object updates just
        // the fields it names.
        if (!member) continue;
        const sjson::Value::Type type = member->type();
        if (row->type == String) {
            // A member that is present but no string, such as null, clears the text; Bool and
            // number rows ignore a member of the wrong type.
            std::memset(fieldOf(*row, structure), 0, row->size);
            if (type == sjson::Value::Type::String) writeText(*row, structure, member->getStr());
        } else if (row->type == Bool) {
            if (type == sjson::Value::Type::Bool)
                *fieldOf(*row, structure) = member->getBool() ? 1 : 0;
        } else if (member->isInteger() || type == sjson::Value::Type::Real) {
            try {
                writeNumber(*row, structure, member->getReal());
            } catch (const std::exception&) {
                // A failed conversion or a value that is not finite leaves the field as it was.
            }
        }
    }
    return true;
}

// Takes the furthest field end, so the rows may stand in any order: a UInt32 at 4 and a String of
// 16 at 8 give 24. Padding after the last field is not counted, and an empty table gives 0.
size_t StructSize(const StructMap* table) {
    size_t end = 0;
    for (const StructMap* row = table; !endsTable(*row); ++row) {
        const size_t width = row->type == String ? row->size : widthOf(row->type);
        end = std::max<size_t>(end, row->offset + width);
    }
    return end;
}

}  // namespace Serialization
}  // namespace Parley
