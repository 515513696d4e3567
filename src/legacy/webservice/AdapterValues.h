#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

// Value rules shared by the tree adapter's node engines and the list converter: typed reads
// with defaults, limits, the value converters, units, rounding and typed writes. The attribute
// set is the "<xmlattr>" child of the element that governs a conversion. `reverse` reads the
// source at a node's target path and writes the target at its key path.
namespace AdapterValues {

using boost::property_tree::ptree;

// The value at `path` read as T; absent or unreadable text takes the default (converted
// once forward, as read in reverse) or throws NotFoundException. Instantiated for uint8_t and
// double.
template <typename T>
T get(const ptree& source, const std::string& path, const ptree& attributes, bool reverse);

// Limits (reverse first), "invert" or "complement", the unit, rounding (forward, double only,
// when `round` is set) and limits (forward last). Instantiated for uint8_t and double.
template <typename T>
T convertValue(T value, const ptree& attributes, bool reverse, bool round = false);

// `min` when the value is below it, else `max` when above it. Instantiated for uint8_t,
// uint16_t and double.
template <typename T>
T fixValueMinMax(T value, const ptree& attributes);

// A value-map row's `source` or `target` read as T; absent or unreadable throws
// NotFoundException. Instantiated for uint8_t, double and std::string.
template <typename T>
T getSourceValue(const ptree& rowAttributes);
template <typename T>
T getTargetValue(const ptree& rowAttributes);

// The eight numeric type names.
bool isNumeralType(const std::string& type);

// Converts the value at `sourcePath` by the attribute set's type and writes it at
// `targetPath`, replacing the node there or, with `append`, adding a new last child.
void setValue(ptree& target, const ptree& source, const ptree& node, const ptree& attributes,
              const std::string& sourcePath, const std::string& targetPath, bool reverse,
              bool append, const std::string& prefix);

// Writes text at a path, replacing (the first match at each step) or appending a child named
// by the last step under the parent path.
void writeText(ptree& target, const std::string& path, const std::string& text, bool append);

// Texts as the tree's own translator writes them: 17 significant digits for a double, a
// decimal integer for the 8- and 16-bit forms.
std::string toText(double value);
std::string toText(uint8_t value);
std::string toText(uint16_t value);

}  // namespace AdapterValues
