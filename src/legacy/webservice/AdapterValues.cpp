/*
 * Turns one value of a property tree into another under the rules of an attribute set, forward or
 * in reverse. setValue picks a branch by the `type` attribute: flags and numbers are read by get,
 * pass through convertValue and end as text in writeText, strings are copied unchanged, and an
 * array feeds its items one by one back into setValue. A scalar with neither a value nor a usable
 * default leaves as NotFoundException, while an absent array is skipped quietly. The functions
 * share no mutable state.
 */
#include "legacy/webservice/AdapterValues.h"

#include "core/common/DebugLog.h"
#include "legacy/model/base/Unit.h"
#include "legacy/webservice/LowBits.h"
#include "legacy/webservice/NotFoundException.h"

#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <cstdint>
#include <set>

namespace AdapterValues {

namespace {

const char kDefault[] = "default";

bool has(const ptree& attributes, const char* name) {
    return attributes.get_child_optional(name).has_value();
}

template <typename T>
std::string translated(const T& value) {
    // Going through a node uses the tree's own translator, which writes a uint8_t of 7 as "7" and
    // not as the character with that code.
    ptree node;
    node.put_value(value);
    return node.data();
}

uint8_t applyConverter(uint8_t value, const std::string& converter) {
    if (converter == "invert") return value == 0 ? 1 : 0;
    // Negation modulo 256: 1 becomes 255, and 0 stays 0 because the cast drops the ninth bit. A
    // converter name not listed here, such as "none", leaves the value alone.
    if (converter == "complement") return static_cast<uint8_t>(256 - value);
    return value;
}

double applyConverter(double value, const std::string& converter) {
    if (converter == "invert") return value == 0 ? 1 : 0;
    // Zero is kept apart because negating it would give -0.0, which is written as "-0".
    if (converter == "complement") return value == 0 ? 0 : -value;
    return value;
}

// The attribute names the unit of the target side. Forward goes from the internal unit to the
// named one, reverse from the named one back.
double convertUnit(double value, const std::string& unitName, bool reverse) {
    const Unit::UnitType unit = Unit::TypeFromString(unitName);
    const Unit::UnitType internal = Unit::InternalTypeForUnit(unit);
    return reverse ? Unit::Convert(unit, internal, value) : Unit::Convert(internal, unit, value);
}

uint8_t applyUnit(uint8_t value, const std::string& unitName, bool reverse) {
    return static_cast<uint8_t>(lowBits(convertUnit(value, unitName, reverse)));
}

double applyUnit(double value, const std::string& unitName, bool reverse) {
    return convertUnit(value, unitName, reverse);
}

double applyRounding(double value, const ptree& attributes) {
    const auto decimals = attributes.get_optional<int8_t>("decimals");
    if (decimals && *decimals >= 0) {
        const double scale = std::pow(10.0, *decimals);
        const double scaled = value * scale;
        return std::isfinite(scaled) ? std::round(scaled) / scale : value;
    }
    // Rounded in double precision, so values beyond the 32-bit range round too.
    if (attributes.get<std::string>("type").find("int") != std::string::npos &&
        std::isfinite(value))
        return std::round(value);
    return value;
}

uint8_t applyRounding(uint8_t value, const ptree&) { return value; }

template <typename T>
T rowValue(const ptree& rowAttributes, const char* name) {
    const auto value = rowAttributes.get_optional<T>(name);
    if (!value) throw NotFoundException();
    return *value;
}

void setBool(ptree& target, const ptree& source, const ptree& attributes,
             const std::string& sourcePath, const std::string& targetPath, bool reverse,
             bool append) {
    // The value becomes 0 or 1 before conversion, so a source of 5 with "invert" is written as 0.
    // A forward default has already been converted inside get and is converted again here: default
    // 1 with "invert" turns to 0 there and back to 1.
    const uint8_t flag = get<uint8_t>(source, sourcePath, attributes, reverse) != 0 ? 1 : 0;
    writeText(target, targetPath, toText(convertValue<uint8_t>(flag, attributes, reverse)), append);
}

void setNumber(ptree& target, const ptree& source, const ptree& attributes,
               const std::string& sourcePath, const std::string& targetPath, bool reverse,
               bool append) {
    // Numeric types all travel as double. The type name affects only the rounding, so a result is
    // held to a range by `min` and `max` and not by the width of the named type.
    const double value = get<double>(source, sourcePath, attributes, reverse);
    writeText(target, targetPath, toText(convertValue<double>(value, attributes, reverse, true)),
              append);
}

void setString(ptree& target, const ptree& source, const ptree& attributes,
               const std::string& sourcePath, const std::string& targetPath, bool reverse,
               bool append) {
    try {
        // An empty text that is present counts as found and is copied. Converters, units and
        // limits do not apply to strings.
        if (const auto found = source.get_child_optional(sourcePath)) {
            writeText(target, targetPath, found->data(), append);
            return;
        }
        const auto fallback = attributes.get_optional<std::string>(kDefault);
        // The default serves the forward direction only; in reverse an absent string throws even
        // when the attribute set has one.
        if (!reverse && fallback) {
            writeText(target, targetPath, *fallback, append);
            return;
        }
    } catch (const boost::property_tree::ptree_error&) {
    }
    throw NotFoundException();
}

void setArray(ptree& target, const ptree& source, const ptree& node, const std::string& sourcePath,
              const std::string& targetPath, bool reverse, const std::string& prefix) {
    const auto items = source.get_child_optional(sourcePath);
    if (!items) return;
    const ptree& itemAttributes = node.get_child("listItem").get_child("<xmlattr>");
    const std::string keyName = itemAttributes.get<std::string>("key", "");
    const std::string targetName = itemAttributes.get<std::string>("target", "");
    const std::string& readName = reverse ? targetName : keyName;
    const std::string& writeName = reverse ? keyName : targetName;

    // Replaces whatever list the target held, even if no item follows. An absent source has
    // already returned above and leaves the old list in place.
    ptree& list = target.put_child(targetPath, ptree());
    for (const auto& item : *items) {
        if (item.first != readName) continue;
        ptree single;
        // setValue reads by path, so each item is wrapped in a tree of its own; a path lookup in
        // the full list would find the first item each time. Appending keeps the equally named
        // results side by side. An item that throws ends the array, with the earlier items already
        // in the list.
        single.push_back({readName, ptree(item.second.data())});
        setValue(list, single, node, itemAttributes, readName, writeName, reverse, true, prefix);
    }
}

}  // namespace

std::string toText(double value) { return translated(value); }
std::string toText(uint8_t value) { return translated(value); }
std::string toText(uint16_t value) { return translated(value); }

bool isNumeralType(const std::string& type) {
    static const std::set<std::string> kNumeral{"uint8", "uint16", "uint32", "int8",
                                                "int16", "int32",  "float",  "double"};
    return kNumeral.count(type) != 0;
}

// In reverse the default is returned as it is written; forward it has been through convertValue. A
// default that cannot be read as T throws the tree's own error, not NotFoundException.
template <typename T>
T get(const ptree& source, const std::string& path, const ptree& attributes, bool reverse) {
    const bool hasDefault = has(attributes, kDefault);
    if (reverse) {
        // The default is read first, so an unreadable one fails even when the source has a
        // value.
        if (hasDefault) {
            const T fallback = attributes.get<T>(kDefault);
            const auto value = source.get_optional<T>(path);
            return value ? *value : fallback;
        }
        if (const auto value = source.get_optional<T>(path)) return *value;
        throw NotFoundException();
    }
    if (const auto value = source.get_optional<T>(path)) return *value;
    // Reached only without a readable source value, so forward a bad default goes unnoticed while
    // the source has one. The default is not rounded at this point.
    if (hasDefault) return convertValue<T>(attributes.get<T>(kDefault), attributes, false, false);
    throw NotFoundException();
}

// The limits are stated in terms of the target side, hence their place: last when writing it,
// first when reading it back. Rounding comes before the forward limits so that it cannot push a
// value past them: 3.7 of type "uint8" with `max` 3 becomes 4, then 3. The converter runs before
// the unit in both directions.
template <typename T>
T convertValue(T value, const ptree& attributes, bool reverse, bool round) {
    if (reverse) value = fixValueMinMax<T>(value, attributes);
    value = applyConverter(value, attributes.get<std::string>("converter", "none"));
    const std::string unit = attributes.get<std::string>("unit", "none");
    if (unit != "none") value = applyUnit(value, unit, reverse);
    if (!reverse) {
        if (round) value = applyRounding(value, attributes);
        value = fixValueMinMax<T>(value, attributes);
    }
    return value;
}

// `min` is tested first and returns at once, so it wins if the two contradict each other, and
// `max` is then not even read. A limit that is present but unreadable throws. A NaN fails both
// comparisons and passes through.
template <typename T>
T fixValueMinMax(T value, const ptree& attributes) {
    if (has(attributes, "min")) {
        const T min = attributes.get<T>("min");
        if (value < min) return min;
    }
    if (has(attributes, "max")) {
        const T max = attributes.get<T>("max");
        if (value > max) return max;
    }
    return value;
}

template <typename T>
T getSourceValue(const ptree& rowAttributes) {
    return rowValue<T>(rowAttributes, "source");
}

template <typename T>
T getTargetValue(const ptree& rowAttributes) {
    return rowValue<T>(rowAttributes, "target");
}

void writeText(ptree& target, const std::string& path, const std::string& text, bool append) {
    if (!append) {
        target.put(path, text);
        return;
    }
    // For "a.b.c" the parent is "a.b", created if absent, and the new child is "c". Existing
    // children of that name stay, where `put` would overwrite the first of them.
    const auto dot = path.rfind('.');
    ptree* parent = &target;
    if (dot != std::string::npos && dot != 0) {
        const std::string parentPath = path.substr(0, dot);
        const auto found = target.get_child_optional(parentPath);
        parent = found ? &*found : &target.put_child(parentPath, ptree());
    }
    parent->push_back({dot == std::string::npos ? path : path.substr(dot + 1), ptree(text)});
}

void setValue(ptree& target, const ptree& source, const ptree& node, const ptree& attributes,
              const std::string& sourcePath, const std::string& targetPath, bool reverse,
              bool append, const std::string& prefix) {
    // A missing type reads as empty and ends in the last branch, which logs and writes nothing.
    // `append` is not handed to setArray, so an array replaces its target regardless.
    const std::string type = attributes.get<std::string>("type", "");
    if (type == "bool") {
        setBool(target, source, attributes, sourcePath, targetPath, reverse, append);
    } else if (isNumeralType(type)) {
        setNumber(target, source, attributes, sourcePath, targetPath, reverse, append);
    } else if (type == "string") {
        setString(target, source, attributes, sourcePath, targetPath, reverse, append);
    } else if (type == "array") {
        setArray(target, source, node, sourcePath, targetPath, reverse, prefix);
    } else {
        // `key` has no fallback here: an attribute set that lacks it throws instead of being
        // logged.
        const std::string key = attributes.get<std::string>("key");
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] %s: unknown type %s for node %s",
                     prefix.c_str(), "setValue", type.c_str(), key.c_str());
    }
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// types listed here. Using another type needs another line.
template uint8_t get<uint8_t>(const ptree&, const std::string&, const ptree&, bool);
template double get<double>(const ptree&, const std::string&, const ptree&, bool);
template uint8_t convertValue<uint8_t>(uint8_t, const ptree&, bool, bool);
template double convertValue<double>(double, const ptree&, bool, bool);
template uint8_t fixValueMinMax<uint8_t>(uint8_t, const ptree&);
template uint16_t fixValueMinMax<uint16_t>(uint16_t, const ptree&);
template double fixValueMinMax<double>(double, const ptree&);
template uint8_t getSourceValue<uint8_t>(const ptree&);
template double getSourceValue<double>(const ptree&);
template std::string getSourceValue<std::string>(const ptree&);
template uint8_t getTargetValue<uint8_t>(const ptree&);
template double getTargetValue<double>(const ptree&);
template std::string getTargetValue<std::string>(const ptree&);

}  // namespace AdapterValues
