#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/json/Value.h"

namespace Tether {

// Converts between JSON text and property trees: web-service answers into trees, and trees
// into JSON objects by the typed node list of an adapter tree. JSON objects are ordered by key,
// each key once.
class JSONAdapter {
public:
    JSONAdapter() = delete;

    // The text's top-level object; text that does not parse or is no object throws
    // std::runtime_error naming the expected and the actual type.
    static sjson::Object deserialize(const std::string& text);
    // Members in key order, keys as dotted paths: objects as subtrees, arrays as convertArray,
    // booleans as 1 or 0, integers cut to signed 32 bits, reals narrowed to single precision
    // (9 digits), nulls as "null" only with `keepNulls`. A tree deeper than 200 levels (dotted
    // keys count a level per step) throws std::runtime_error.
    static boost::property_tree::ptree convert(const sjson::Object& object, bool keepNulls);
    // A node with one child named `name` per element; null elements are left out.
    static boost::property_tree::ptree convertArray(const std::string& name,
                                                    const sjson::Array& array, bool keepNulls);
    static boost::property_tree::ptree deserializeToPtree(const std::string& text, bool keepNulls);
    // An empty tree for text that is no JSON array.
    static boost::property_tree::ptree deserializeArrayToPtree(const std::string& text,
                                                               const std::string& name);
    static std::string serialize(const sjson::Object& object);
    static std::string serialize(const sjson::Array& array);

    // Fills `object` (or a new one when null) from the adapter tree's `node` elements, each
    // reading `source` at its `target` by its `type`, and answers a copy. A node without
    // `target` or `type` throws the property tree's bad-path error; a real number that is not
    // finite where an integer is wanted throws the rounding error.
    static sjson::Object convert(const boost::property_tree::ptree& source,
                                 const boost::property_tree::ptree& adapterTree,
                                 sjson::Object* object, bool keepNulls);
    // JSON array text of the node's children named `name`; children holding `name` nest.
    static std::string convertArray(const boost::property_tree::ptree& node,
                                    const std::string& name, const std::string& type);

    // The object holding the dotted path's last segment; missing segments on the way become
    // empty objects, a segment holding anything else throws std::runtime_error.
    static sjson::Object& getOrCreateParent(sjson::Object& object, const std::string& path);
    static std::string getNameFromPath(const std::string& path);
    // Each element's low 8 bits into a new buffer; an empty array leaves `out` untouched.
    static size_t arrayToBuffer(const sjson::Array& array, std::unique_ptr<uint8_t[]>& out);
};

}  // namespace Tether
