/*
 * Copies values between two property trees as the `node` elements of an adapter tree direct.
 * TreeAdapter::convert picks the read and write path for the direction and hands each node to
 * convertNode, or for format "2" to convertNode2. The latter tries list elements, then named
 * converters, then the value map, and last the plain conversion. A list element is resolved to one
 * child of the list and goes through convertNode2 again with the rest of its path. A
 * NotFoundException means there is no value to write: it is caught per node or per map row, so the
 * other nodes still convert.
 */
#include "legacy/webservice/TreeAdapter.h"

#include "core/common/DebugLog.h"
#include "legacy/model/base/SportType.h"
#include "legacy/model/base/Unit.h"
#include "legacy/webservice/AdapterValues.h"
#include "legacy/webservice/Converters.h"
#include "legacy/webservice/LowBits.h"
#include "legacy/webservice/NotFoundException.h"

#include <cstdint>
#include <exception>

using boost::property_tree::ptree;

namespace {

// The trailing dot is part of the marker, so a key that ends in "[]" counts as an ordinary path.
const char kListMarker[] = "[].";
// A path no source holds, so that a node without key converts from its default.
const char kMissingValue[] = "___missing_value";

// True for a path that exists with empty text, too.
bool has(const ptree& tree, const std::string& path) {
    return tree.get_child_optional(path).has_value();
}

const Sports::SportType& sports() {
    // Built on first use and then shared by later conversions; C++ makes this initialisation
    // thread-safe.
    static const Sports::SportType table;
    return table;
}

// Declared ahead because convertListElement and convertNode2 call each other.
void convertNode2(ptree& target, const ptree& source, const ptree& node, bool reverse,
                  const std::string& readPath, const std::string& writePath,
                  const std::string& prefix);

void convertNode(ptree& target, const ptree& source, const ptree& attributes, bool reverse,
                 const std::string& readPath, const std::string& writePath,
                 const std::string& prefix) {
    using namespace AdapterValues;
    const std::string type = attributes.get<std::string>("type");
    try {
        if (type == "bool") {
            // Reduced to 0 or 1 before the conversion, so a source value of 5 counts as true.
            const uint8_t flag = get<uint8_t>(source, readPath, attributes, reverse) != 0 ? 1 : 0;
            target.put(writePath, toText(convertValue<uint8_t>(flag, attributes, reverse)));
        } else if (isNumeralType(type)) {
            const double value = get<double>(source, readPath, attributes, reverse);
            target.put(writePath, toText(convertValue<double>(value, attributes, reverse)));
        } else if (type == "string") {
            // Text is copied unconverted, and an absent path writes nothing.
            if (const auto found = source.get_child_optional(readPath))
                target.put(writePath, found->data());
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] %s: Unknown type %s for node %s", prefix.c_str(), "convertNode",
                         type.c_str(), attributes.get<std::string>("key", "").c_str());
        }
    } catch (const NotFoundException&) {
    }
}

// Tries the node's value map; true when a row matched and wrote the node's value.
bool convertMappedValue(ptree& target, const ptree& source, const ptree& node,
                        const ptree& attributes, bool reverse, const std::string& readPath,
                        const std::string& writePath, const std::string& prefix) {
    using namespace AdapterValues;
    const std::string key = attributes.get<std::string>("key", "");
    const std::string nodeType = attributes.get<std::string>("type");
    bool tried = false;
    // Rows are tried in document order and the first match wins. Going forward, the row's source
    // side is compared and its target side written; in reverse the sides swap. With a string row
    // pairing "run" and 1 on a numeric node, "run" gives 1 forward, and 1 gives "run" in reverse.
    for (const auto& row : node) {
        if (row.first != "value") continue;
        const auto rowAttributes = row.second.get_child_optional("<xmlattr>");
        if (!rowAttributes) continue;
        tried = true;
        const std::string rowType = rowAttributes->get<std::string>("type", "string");
        // The row's type describes the source side and the node's type the target side, so the
        // direction decides which one is read and which is written.
        const std::string fromType = reverse ? nodeType : rowType;
        const std::string toType = reverse ? rowType : attributes.get<std::string>("type", "none");
        try {
            bool matched = false;
            if (isNumeralType(fromType)) {
                const double compared = reverse ? getTargetValue<double>(*rowAttributes)
                                                : getSourceValue<double>(*rowAttributes);
                // Exact comparison of doubles, without a tolerance.
                matched = get<double>(source, readPath, attributes, reverse) == compared;
            } else if (fromType == "string") {
                const std::string compared = reverse ? getTargetValue<std::string>(*rowAttributes)
                                                     : getSourceValue<std::string>(*rowAttributes);
                matched = source.get<std::string>(readPath, "") == compared;
            } else if (fromType == "bool") {
                const uint8_t compared = reverse ? getTargetValue<uint8_t>(*rowAttributes)
                                                 : getSourceValue<uint8_t>(*rowAttributes);
                matched = get<uint8_t>(source, readPath, attributes, reverse) == compared;
            } else {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "[%s] %s: unknown (from) type %s for node %s", prefix.c_str(),
                             "convertMappedValue", fromType.c_str(), key.c_str());
            }
            if (!matched) continue;

            if (isNumeralType(toType)) {
                const double value = reverse ? getSourceValue<double>(*rowAttributes)
                                             : getTargetValue<double>(*rowAttributes);
                target.put(writePath,
                           toText(convertValue<double>(value, attributes, reverse, true)));
                return true;
            }
            if (toType == "string") {
                target.put(writePath, reverse ? getSourceValue<std::string>(*rowAttributes)
                                              : getTargetValue<std::string>(*rowAttributes));
                return true;
            }
            if (toType == "bool") {
                const uint8_t flag = (reverse ? getSourceValue<uint8_t>(*rowAttributes)
                                              : getTargetValue<uint8_t>(*rowAttributes)) != 0
                                         ? 1
                                         : 0;
                target.put(writePath, toText(convertValue<uint8_t>(flag, attributes, reverse)));
                return true;
            }
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] %s: unknown (to) type %s for node %s", prefix.c_str(),
                         "convertMappedValue", toType.c_str(), key.c_str());
            // An unknown type to write ends the search, as a matching row has been found, whereas
            // an unknown type to compare only makes the row fail to match. In both cases the
            // caller can still fall back to the plain conversion.
            return false;
        } catch (const NotFoundException&) {
        } catch (const boost::property_tree::ptree_error&) {
        }
    }
    // Stays quiet for a node whose rows carry no attributes, since nothing was compared.
    if (tried) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "[%s] %s: No matching map value in node %s", prefix.c_str(),
                     "convertMappedValue", key.c_str());
    }
    return false;
}

void convertDateYear(ptree& target, const ptree& source, const ptree& attributes, bool reverse,
                     const std::string& readPath, const std::string& writePath) {
    if (reverse) {
        int16_t year = 0;
        if (has(attributes, "default")) {
            year = attributes.get<int16_t>("default");
            // The default also replaces a value that does not read as a number. Absent paths do
            // not get this far in reverse when the node comes from TreeAdapter::convert, which
            // skips them.
            year = source.get<int16_t>(readPath, year);
        } else {
            const auto value = source.get_optional<int16_t>(readPath);
            if (!value) return;
            year = *value;
        }
        target.put(writePath, Converters::yearToDate(static_cast<uint16_t>(year)));
        return;
    }
    uint16_t year = Converters::dateToYear(source.get<std::string>(readPath, ""));
    const std::string unit = attributes.get<std::string>("unit", "none");
    if (unit != "none") {
        const Unit::UnitType from = Unit::TypeFromString(unit);
        // The year is taken as a value in the internal unit and converted to the node's unit. This
        // comes before fixValueMinMax, so that function receives the value in the node's unit.
        const double converted = Unit::Convert(Unit::InternalTypeForUnit(from), from, year);
        year = static_cast<uint16_t>(AdapterValues::lowBits(converted));
    }
    year = AdapterValues::fixValueMinMax<uint16_t>(year, attributes);
    target.put(writePath, AdapterValues::toText(year));
}

// The parts of a key holding one list-element marker: device.items[].name gives the parent
// path device, the element name items and the element path name.
struct ListElementKey {
    std::string parent;
    std::string element;
    std::string path;
};

bool splitListElementKey(const std::string& key, ListElementKey& out) {
    const auto marker = key.find(kListMarker);
    if (marker == std::string::npos) return false;
    // sizeof counts the terminating zero, hence the minus one. In device.items[].name the marker
    // is at 12, so the element path starts at 15.
    out.path = key.substr(marker + sizeof kListMarker - 1);
    // A second marker has no meaning; without this the element path would recurse.
    if (out.path.find(kListMarker) != std::string::npos) return false;
    const std::string head = key.substr(0, marker);
    const auto dot = head.rfind('.');
    // Without a dot the parent is the empty path, which in a property tree means the tree itself:
    // items[].name looks for its elements among the root's children.
    out.parent = dot == std::string::npos ? "" : head.substr(0, dot);
    out.element = dot == std::string::npos ? head : head.substr(dot + 1);
    return true;
}

bool fieldMatches(const ptree& element, const std::string& field, const std::string& value) {
    // An absent field reads as empty text, so it matches an empty value.
    return element.get<std::string>(field, "") == value;
}

// Works on direct children only: a child of the same name is replaced with everything below it,
// not merged deeper, and its position in the element is kept.
void mergeInto(ptree& element, const ptree& values) {
    for (const auto& child : values) {
        const auto existing = element.find(child.first);
        if (existing != element.not_found())
            existing->second = child.second;
        else
            element.push_back(child);
    }
}

void convertListElement(ptree& target, const ptree& source, const ptree& node,
                        const ptree& attributes, bool reverse, const std::string& readPath,
                        const std::string& writePath, const std::string& prefix) {
    ListElementKey key;
    // A marker in `target` has no meaning: such a node converts nothing.
    if (!splitListElementKey(attributes.get<std::string>("key", ""), key) ||
        attributes.get<std::string>("target").find(kListMarker) != std::string::npos)
        return;
    // -1 stands for no index; the element is then chosen by the `ref` field and value.
    const int index = attributes.get<int8_t>("index", -1);
    const std::string field = node.get<std::string>("ref.<xmlattr>.field", "");
    const std::string value = node.get<std::string>("ref.<xmlattr>.value", "");

    if (!reverse) {
        const auto list = source.get_child_optional(key.parent);
        if (!list) return;
        if (index == -1 && field.empty()) return;
        int position = 0;
        // Goes through all children of the parent whatever their name, so the index counts every
        // one of them, not just those called key.element.
        for (const auto& element : *list) {
            if (index == -1) {
                if (fieldMatches(element.second, field, value)) {
                    convertNode2(target, element.second, node, false, key.path, writePath, prefix);
                    return;
                }
            } else if (position == index) {
                // With both an index and a `ref` field, the element at that position must match as
                // well; no other element is tried.
                if (field.empty() || fieldMatches(element.second, field, value))
                    convertNode2(target, element.second, node, false, key.path, writePath, prefix);
                return;
            }
            ++position;
        }
        return;
    }

    ptree built;
    // The selecting field is written first, so a newly added element can be found by the same
    // `ref` later, both by the next node and when converting forward.
    if (!field.empty()) built.put(field, value);
    const size_t before = built.size();
    convertNode2(built, source, node, true, readPath, key.path, prefix);
    // Exactly one new top-level child shows that a value was written. With field "type" and path
    // "name" the size goes from 1 to 2; if it stays at 1, nothing is added, which avoids elements
    // holding only their selector.
    if (built.size() != before + 1) return;

    const auto list = target.get_child_optional(key.parent);
    if (!list) {
        ptree holder;
        // A new list starts with this element at position 0, whatever index the node asks for.
        holder.push_back({key.element, built});
        target.add_child(key.parent, holder);
        return;
    }
    int position = 0;
    for (auto& element : *list) {
        if (index == -1) {
            // With neither index nor field there is nothing to find an element by, so each such
            // node appends one of its own.
            if (field.empty()) break;
            if (fieldMatches(element.second, field, value)) {
                mergeInto(element.second, built);
                return;
            }
        } else if (position == index) {
            // The existing element's field is not compared here; the merge overwrites it with the
            // `ref` value. A `ref` value without a field writes nothing.
            if (!field.empty() || value.empty()) mergeInto(element.second, built);
            return;
        }
        ++position;
    }
    // Reached when no element matched or the index lies past the end. The list is not padded:
    // index 3 in a list of one element puts the new one at position 1.
    list->push_back({key.element, built});
}

void convertNode2(ptree& target, const ptree& source, const ptree& node, bool reverse,
                  const std::string& readPath, const std::string& writePath,
                  const std::string& prefix) {
    const ptree& attributes = node.get_child("<xmlattr>");
    // Must come before the converters: the marker is resolved first, and the recursive call then
    // applies the node's converter or value map to the single element with paths free of markers.
    if (readPath.find(kListMarker) != std::string::npos ||
        writePath.find(kListMarker) != std::string::npos) {
        try {
            convertListElement(target, source, node, attributes, reverse, readPath, writePath,
                               prefix);
        } catch (const std::exception&) {
        }
        return;
    }

    const std::string converter = attributes.get<std::string>("converter", "none");
    if (converter == "dateYear") {
        try {
            convertDateYear(target, source, attributes, reverse, readPath, writePath);
        } catch (const std::exception&) {
        }
        return;
    }
    if (converter == "dateOnly") {
        // The direction plays no part here; the same function is applied both ways.
        target.put(writePath, Converters::dateOnly(source.get<std::string>(readPath)));
        return;
    }
    if (converter == "listOfLists") {
        if (has(source, readPath))
            Converters::listOfLists(target, source, node, reverse, readPath, writePath, prefix);
        return;
    }
    // An absent path falls through to the plain conversion below instead of being looked up in the
    // sport table.
    if (converter == "activityMap" && has(source, readPath)) {
        if (reverse) {
            target.put(writePath, sports().getActivityStrById(source.get<uint16_t>(readPath)));
        } else {
            const int id = sports().getActivityIdByStr(source.get<std::string>(readPath));
            target.put(writePath, AdapterValues::toText(static_cast<uint16_t>(id)));
        }
        return;
    }

    // The map is only a first attempt. When the path is absent or no row matches, the node goes on
    // to setValue like one without a map.
    if (node.count("value") != 0 && has(source, readPath) &&
        convertMappedValue(target, source, node, attributes, reverse, readPath, writePath, prefix))
        return;
    try {
        AdapterValues::setValue(target, source, node, attributes, readPath, writePath, reverse,
                                false, prefix);
    } catch (const NotFoundException&) {
    }
}

}  // namespace

TreeAdapter::TreeAdapter(std::string name, std::string format, ptree tree)
    : mName(std::move(name)), mFormat(std::move(format)), mTree(std::move(tree)) {}

// Adds to `target` or overwrites values in it, and never clears it, so several conversions can
// fill one tree. A node with key device.model and target model reads device.model and writes model
// going forward, and the other way round in reverse.
void TreeAdapter::convert(ptree& target, const ptree& source, bool reverse,
                          const std::string& prefix) const {
    const bool second = mFormat == "2";
    // A format other than empty or "2" converts nothing and reports no error.
    if (!mFormat.empty() && !second) return;
    const char* engine = second ? "convertNode2" : "convertNode";
    for (const auto& child : mTree) {
        if (child.first != "node") continue;
        const ptree& node = child.second;
        const ptree& attributes = node.get_child("<xmlattr>");
        // A node without `target` throws the bad-path error and ends the whole conversion, while a
        // missing `type` costs only that node.
        const std::string targetPath = attributes.get<std::string>("target");
        if (!attributes.get_child_optional("type")) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] %s: Type missing for target key %s", prefix.c_str(), engine,
                         targetPath.c_str());
            continue;
        }
        const std::string key = attributes.get<std::string>("key", "");
        std::string readPath;
        std::string writePath;
        if (!key.empty()) {
            readPath = reverse ? targetPath : key;
            writePath = reverse ? key : targetPath;
            // A default never stands in for an absent path in reverse.
            if (reverse && !has(source, readPath)) continue;
        } else {
            // Without a key there is no place to write to in reverse, and going forward only a
            // default can supply the value.
            if (reverse || !attributes.get_child_optional("default")) continue;
            readPath = kMissingValue;
            writePath = targetPath;
        }
        if (second)
            convertNode2(target, source, node, reverse, readPath, writePath, prefix);
        else
            convertNode(target, source, attributes, reverse, readPath, writePath, prefix);
    }
}
