#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Parley {
namespace Wren {

// One DATA record of a watch's settings tree: INDEX and NAME label it, TYPE and VALUE are what
// reaches the watch.
boost::property_tree::ptree dataRecord(int index, const char* name, const char* type,
                                       const std::string& value);

// A "uint16" record holding the value's decimal text.
boost::property_tree::ptree dataRecord(int index, const char* name, std::int32_t value);

// The record appended to `node` as a DATA child.
void appendDataRecord(boost::property_tree::ptree& node, int index, const char* name,
                      const char* type, const std::string& value);

// Whether two lists of DATA records hold the same records (names and types) in the same order:
// the same layout, whatever their values.
bool sameDataRecords(const boost::property_tree::ptree& a, const boost::property_tree::ptree& b);

}  // namespace Wren
}  // namespace Parley
