#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lattice::metagen {

// A description that cannot be compiled; the text names the item and the problem.
class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compiles a readable metadata description (JSON, comments allowed) into an "LTR1" blob.
//
// Top-level keys, all optional:
//   "contexts":        [{"name", "dpcs", "requests", "responses", "priority", "thread",
//                        "stackSize", "securityMask"}]  (id = position; "thread" is "own",
//                        "external" or "none": a reference to a context defined elsewhere)
//   "securityTags":    ["name", ...]  (id = position, bit id of an operation's mask)
//   "defaultSecurity": tag names or a mask: the mask of operations that give none
//   "types":           [{"name", "kind": scalar|named|array|structure|enumeration, "id"?, "api"?,
//                        kind fields: "valueType" "unit" | "target" | "element" |
//                        "properties": [{"name", "type", "required"?, "inline"?}] |
//                        "base", "items": ["A", "B"] (compact) or [{"name", "value"}]}]
//   "resources":       [{"name", "id"?, "api"?, "context"?, "type"? (for "{param}" segments),
//                        "GET".."UNSUBSCRIBE": {"parameters": [{"name", "type", "required"?}],
//                        "responses": [{"code", "type"?} | {"notification": true, "type"?,
//                        "parameters"?}], "security"?}, "children": [...]}]
//
// The thirteen built-in scalars (data type ids 0..12) are always present and are referred to by
// their value type names ("BOOL", "INT32", "STRING", ...). Ids are given only where code relies
// on them; every other item takes the next free position of its table (types and resources
// within their API group, in order of appearance). Records and lists that come out equal are
// stored once. Strings are stored in the order in which the layout first needs them.
std::vector<std::uint8_t> compileDescription(const std::string& jsonText);
// Several descriptions compiled as one: each table holds the items of the first description,
// then those of the next, so items shared through a first description keep their ids in every
// metadata that starts with it. "defaultSecurity" may be given by one of them only.
std::vector<std::uint8_t> compileDescriptions(const std::vector<std::string>& jsonTexts);

// The C++ source that defines `const lattice::MetadataMap <symbol>` over the blob, with the
// blob as 4-aligned little-endian words. origin is named in the file's banner.
std::string writeBlobSource(const std::vector<std::uint8_t>& blob, const std::string& symbol,
                            const std::string& origin);

}  // namespace lattice::metagen
