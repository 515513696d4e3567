/*
 * Moves data between JSON text, sjson values and property trees. On the way in, text is parsed,
 * then objectToTree and arrayToTree recurse over the values and place members at their dotted
 * keys. On the way out, convert walks the nodes of an adapter tree, readTyped fetches a value from
 * the source tree by its type name, and getOrCreateParent finds the object that stores it. The
 * functions that take textLock share one mutex that is not recursive, so none of them may call
 * another.
 */
#include "legacy/webservice/JSONAdapter.h"

#include "legacy/webservice/LowBits.h"
#include "platform/json/JsonText.h"

#include <boost/math/special_functions/round.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>

using boost::property_tree::ptree;

namespace Tether {

namespace {

// Serialises the operations that parse or write JSON text.
std::mutex& textLock() {
    static std::mutex lock;
    return lock;
}

// The smallest magnitude that rounds to infinity in single precision: FLT_MAX plus half a
// unit in its last place.
const double kFloatOverflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);

// Not-a-number fails the comparison below and passes through the cast unchanged.
float narrow(double value) {
    // Converting a double beyond the float range is undefined; IEEE rounding gives infinity.
    if (std::fabs(value) >= kFloatOverflow)
        return value < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The deepest tree an answer may give. Dotted keys nest beyond the parser's own limit, and a
// property tree is copied and destroyed recursively: a key of many thousand dots would
// overflow the stack.
const size_t kMaxDepth = 200;

// Counts the levels a key adds, one per step: "a.b" at depth 0 has one dot and gives 2. Callers
// run it before they place or recurse, so the throw comes before the tree grows too deep.
size_t nested(size_t depth, const std::string& key) {
    depth += static_cast<size_t>(std::count(key.begin(), key.end(), '.')) + 1;
    if (depth > kMaxDepth) throw std::runtime_error("JSON answer nests deeper than 200 levels");
    return depth;
}

ptree objectToTree(const sjson::Object& object, bool keepNulls, size_t depth);

ptree arrayToTree(const std::string& name, const sjson::Array& array, bool keepNulls, size_t depth);

// Lets the tree's own translator write the value, so the text has the format and the digits that a
// put into a tree would give.
template <typename T>
std::string translated(const T& value) {
    ptree node;
    node.put_value(value);
    return node.data();
}

// The tree text of a scalar; false for null and for containers.
bool scalarText(const sjson::Value& value, std::string& text) {
    switch (value.type()) {
        case sjson::Value::Type::String:
            text = value.getStr();
            return true;
        case sjson::Value::Type::Bool:
            text = value.getBool() ? "1" : "0";
            return true;
        case sjson::Value::Type::Int:
        case sjson::Value::Type::UInt:
            // Keeps the low 32 bits and reads them as signed: 4294967295 becomes "-1".
            text = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(value.getUInt64())));
            return true;
        case sjson::Value::Type::Real:
            text = translated(narrow(value.getReal()));
            return true;
        default:
            return false;
    }
}

// Reads the tree value as the integer type, else as a real rounded half away from zero and
// cut to the type's low bits.
template <typename T>
sjson::Value integer(const ptree& source, const std::string& path) {
    // The exact read fails on a fraction or a value out of range, and the real takes over: "2.5"
    // gives 3, and "300" as uint8_t gives 44, its low 8 bits. Text that is no number at all gives
    // null.
    if (const auto exact = source.get_optional<T>(path)) return sjson::Value(*exact);
    const auto real = source.get_optional<double>(path);
    if (!real) return sjson::Value();
    return sjson::Value(static_cast<T>(AdapterValues::lowBits(boost::math::round(*real))));
}

// Null stands for a missing path, unreadable text and an unknown type name alike; convert then
// decides whether to store or skip it.
sjson::Value readTyped(const ptree& source, const std::string& path, const std::string& type) {
    if (type == "uint8") return integer<uint8_t>(source, path);
    if (type == "bool") {
        // The number is cut to 8 bits before the test, so 1 and 300 are true but 256 is false. The
        // word "true" is no number and gives null.
        const sjson::Value byte = integer<uint8_t>(source, path);
        return byte.isNull() ? byte : sjson::Value(byte.getInt64() != 0);
    }
    if (type == "uint16") return integer<uint16_t>(source, path);
    if (type == "uint32") return integer<uint64_t>(source, path);
    if (type == "int8") return integer<int8_t>(source, path);
    if (type == "int16") return integer<int16_t>(source, path);
    if (type == "int32") return integer<int32_t>(source, path);
    if (type == "float") {
        const auto value = source.get_optional<float>(path);
        return value ? sjson::Value(static_cast<double>(*value)) : sjson::Value();
    }
    if (type == "double") {
        const auto value = source.get_optional<double>(path);
        return value ? sjson::Value(*value) : sjson::Value();
    }
    if (type == "string") {
        const auto value = source.get_optional<std::string>(path);
        return value ? sjson::Value(*value) : sjson::Value();
    }
    if (type == "array") {
        sjson::Value parsed;
        const std::string data = source.get<std::string>(path, "");
        // The node may hold the array as JSON text of its own, which is parsed as it stands;
        // otherwise the array is rebuilt from the node's children.
        if (!data.empty() && data[0] == '[') {
            if (!sjson::read(data, parsed)) return sjson::Value();
            return parsed;
        }
        if (const auto node = source.get_child_optional(path)) {
            // The children carry the last segment of the path as their name, as arrayToTree gives
            // them: at "a.ids", children "ids" with 1 and 2 become "[1,2]". The type passed on is
            // "array", so their text goes in unquoted.
            if (!sjson::read(
                    JSONAdapter::convertArray(*node, JSONAdapter::getNameFromPath(path), type),
                    parsed))
                return sjson::Value();
            return parsed;
        }
    }
    return sjson::Value();
}

// The node at a dotted key, as the tree's own put finds it (the first match at each step,
// missing steps added), but with every step naming a child, an empty one too: the tree's paths
// refuse a key that is empty or ends in '.'.
ptree& placeAt(ptree& tree, const std::string& key) {
    // The key "a.b." walks the steps "a", "b" and "", the last one a child with an empty name.
    ptree* node = &tree;
    std::string::size_type start = 0;
    for (;;) {
        const auto dot = key.find('.', start);
        const std::string step =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto found = node->find(step);
        node =
            found == node->not_found() ? &node->push_back({step, ptree()})->second : &found->second;
        if (dot == std::string::npos) return *node;
        start = dot + 1;
    }
}

// Members come in key order, so "a" is placed before "a.b": with {"x":1} at "a" and 2 at "a.b",
// the node "a" ends up holding both "x" and "b". A subtree or array replaces what stood at its
// place, while a scalar sets only the text there and keeps the children.
ptree objectToTree(const sjson::Object& object, bool keepNulls, size_t depth) {
    ptree tree;
    for (const auto& [key, value] : object) {
        // Checked for scalars and nulls too, since a long dotted key nests whatever its value is.
        const size_t depthOfKey = nested(depth, key);
        std::string text;
        if (value.type() == sjson::Value::Type::Object) {
            placeAt(tree, key) = objectToTree(value.getObject(), keepNulls, depthOfKey);
        } else if (value.type() == sjson::Value::Type::Array) {
            placeAt(tree, key) = arrayToTree(key, value.getArray(), keepNulls, depthOfKey);
        } else if (scalarText(value, text)) {
            placeAt(tree, key).data() = text;
        } else if (keepNulls) {
            placeAt(tree, key).data() = "null";
        }
    }
    return tree;
}

// `depth` counts the array node itself; its elements lie one level below.
ptree arrayToTree(const std::string& name, const sjson::Array& array, bool keepNulls,
                  size_t depth) {
    ptree node;
    // Only an array with elements needs the extra level, so an empty one may still sit at level
    // 200.
    if (!array.empty() && depth + 1 > kMaxDepth)
        throw std::runtime_error("JSON answer nests deeper than 200 levels");
    for (const auto& element : array) {
        std::string text;
        if (element.type() == sjson::Value::Type::Object) {
            node.push_back({name, objectToTree(element.getObject(), keepNulls, depth + 1)});
        } else if (element.type() == sjson::Value::Type::Array) {
            // Inner arrays reuse the name, so [[1,2],[3]] under "m" gives two "m" children that
            // hold "m" children themselves. The text form of convertArray knows nested arrays by
            // this.
            node.push_back({name, arrayToTree(name, element.getArray(), keepNulls, depth + 1)});
        } else if (scalarText(element, text)) {
            node.push_back({name, ptree(text)});
        }
    }
    return node;
}

}  // namespace

// Takes no lock: deserializeToPtree calls it while holding textLock, and locking again here would
// deadlock.
sjson::Object JSONAdapter::deserialize(const std::string& text) {
    sjson::Value value;
    // A failed parse is reset to null, so bad text and a value that is no object both fail in
    // getObject.
    if (!sjson::read(text, value)) value = sjson::Value();
    return value.getObject();
}

ptree JSONAdapter::convert(const sjson::Object& object, bool keepNulls) {
    return objectToTree(object, keepNulls, 0);
}

ptree JSONAdapter::convertArray(const std::string& name, const sjson::Array& array,
                                bool keepNulls) {
    // Starts at 1 because the array node is itself a level, whereas the root object in convert
    // starts at 0.
    return arrayToTree(name, array, keepNulls, 1);
}

ptree JSONAdapter::deserializeToPtree(const std::string& text, bool keepNulls) {
    std::lock_guard<std::mutex> guard(textLock());
    return convert(deserialize(text), keepNulls);
}

ptree JSONAdapter::deserializeArrayToPtree(const std::string& text, const std::string& name) {
    std::lock_guard<std::mutex> guard(textLock());
    sjson::Value value;
    if (!sjson::read(text, value) || value.type() != sjson::Value::Type::Array) return ptree();
    return convertArray(name, value.getArray(), false);
}

std::string JSONAdapter::serialize(const sjson::Object& object) {
    std::lock_guard<std::mutex> guard(textLock());
    return sjson::write(sjson::Value(object));
}

std::string JSONAdapter::serialize(const sjson::Array& array) {
    std::lock_guard<std::mutex> guard(textLock());
    return sjson::write(sjson::Value(array));
}

// Nodes are applied in document order, so a later node with the same target overwrites an earlier
// one. With a caller's object the changes are made in place, and those made before a throw remain.
sjson::Object JSONAdapter::convert(const ptree& source, const ptree& adapterTree,
                                   sjson::Object* object, bool keepNulls) {
    sjson::Object created;
    sjson::Object& filled = object ? *object : created;
    for (const auto& child : adapterTree) {
        // Other children, such as comments or attributes in the adapter tree, are passed over.
        if (child.first != "node") continue;
        const ptree& attributes = child.second.get_child("<xmlattr>");
        const std::string target = attributes.get<std::string>("target");
        const std::string type = attributes.get<std::string>("type");
        sjson::Value value = readTyped(source, target, type);
        // Without keepNulls a missing value leaves an entry already in the object as it was; with
        // it, that entry becomes null.
        if (value.isNull() && !keepNulls) continue;
        getOrCreateParent(filled, target)[getNameFromPath(target)] = std::move(value);
    }
    return filled;
}

std::string JSONAdapter::convertArray(const ptree& node, const std::string& name,
                                      const std::string& type) {
    std::string text = "[";
    bool first = true;
    for (const auto& child : node) {
        if (child.first != name) continue;
        if (!first) text += ',';
        first = false;
        // A child that holds a child of the same name is taken for an inner array, the shape
        // arrayToTree builds.
        if (child.second.get_child_optional(name)) {
            text += convertArray(child.second, name, type);
        } else if (type == "string") {
            // Escaped, so a quote or backslash in the data keeps the text valid JSON.
            sjson::write(sjson::Value(child.second.data()), text);
        } else {
            text += child.second.data();
        }
    }
    return text + "]";
}

// For "a.b.c" this walks "a" and "b" and returns the object at "b", leaving "c" to the caller; a
// path without a dot returns the object itself. The reference points into the given object, so it
// must not outlive it.
sjson::Object& JSONAdapter::getOrCreateParent(sjson::Object& object, const std::string& path) {
    sjson::Object* current = &object;
    std::string::size_type start = 0;
    for (auto dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
        const std::string segment = path.substr(start, dot - start);
        auto found = current->find(segment);
        if (found == current->end())
            found = current->emplace(segment, sjson::Value(sjson::Object())).first;
        current = &found->second.getObject();
        start = dot + 1;
    }
    return *current;
}

std::string JSONAdapter::getNameFromPath(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

size_t JSONAdapter::arrayToBuffer(const sjson::Array& array, std::unique_ptr<uint8_t[]>& out) {
    if (array.empty()) return 0;
    // Filled aside and handed over at the end, so an element whose conversion throws leaves the
    // caller's buffer as it was.
    auto bytes = std::make_unique<uint8_t[]>(array.size());
    for (size_t i = 0; i < array.size(); ++i) bytes[i] = static_cast<uint8_t>(array[i].getInt64());
    out = std::move(bytes);
    return array.size();
}

}  // namespace Tether
