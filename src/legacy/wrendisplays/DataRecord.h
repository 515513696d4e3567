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

// A text record read from a watch whose bytes after the text's end are not all zero holds
// them, which no reading shows, in this member (the record's bytes as stored, in hexadecimal):
// the writer gives them back while the text is the one read.
constexpr const char* kStoredBytesKey = "STORED";

// `to` takes the value of `from`, with the bytes stored behind it.
void takeValue(const boost::property_tree::ptree& from, boost::property_tree::ptree& to);

// Over two lists of the same records: each record of `now` takes the value of its record in
// `was`, one at a time, where `accepted(now)` still holds with it, and keeps its own otherwise.
template <typename Accepted>
void keepValuesWhere(const boost::property_tree::ptree& was, boost::property_tree::ptree& now,
                     const Accepted& accepted) {
    auto value = was.begin();
    for (auto record = now.begin(); record != now.end(); ++record, ++value) {
        const std::string kept = value->second.get<std::string>("VALUE", "");
        const std::string current = record->second.get<std::string>("VALUE", "");
        if (kept == current) {
            takeValue(value->second, record->second);
            continue;
        }
        const boost::property_tree::ptree own = record->second;
        takeValue(value->second, record->second);
        if (!accepted(now)) record->second = own;
    }
}

}  // namespace Wren
}  // namespace Parley
