#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

// Node converters of the second node engine that do more than change a number: dates and
// lists of lists.
namespace Converters {

using boost::property_tree::ptree;

// The year of a date given year first (2014-05-06, 2014/May/06; a time after a blank is
// ignored); a text that is no valid date from 1400 to 10000 throws std::exception.
uint16_t dateToYear(const std::string& text);
// The first of January of the year, or 1900-01-01 for a year outside 1400 to 10000.
std::string yearToDate(uint16_t year);
// The text before the first 'T'.
std::string dateOnly(const std::string& text);

// Converts a list of records, each holding a list of values, into rows of values (forward)
// and back. Property-tree errors are logged and end the node; other failures propagate.
void listOfLists(ptree& target, const ptree& source, const ptree& node, bool reverse,
                 const std::string& readPath, const std::string& writePath,
                 const std::string& prefix);

namespace Helpers {

// The first record named `recordName` whose field (the node's `fieldMatch` name) holds the
// value that the `fieldMatch` gives for `position`; null when there is none.
const ptree* getMatchingListNode(const ptree& node, const ptree& list,
                                 const std::string& recordName, int position);
ptree* getMatchingListNode(const ptree& node, ptree& list, const std::string& recordName,
                           int position);

// Appends each value named `valueName` of the holder to the row, converted by the node's
// `keyList` attributes.
void buildList1D(ptree& row, const ptree& node, const ptree& holder, const std::string& valueName,
                 const std::string& rowName);

// Replaces the write path by one row per record.
void buildList2D(ptree& target, const ptree& node, const ptree& records,
                 const std::string& recordName, const std::string& subPath,
                 const std::string& valueName, const std::string& writePath);

}  // namespace Helpers

}  // namespace Converters
