/*
 * Converts dates to years and back, and reshapes lists of records into rows of bare values and
 * back. listOfLists splits the configured item path and hands over to one of two directions:
 * forward, the helpers build fresh rows and pass each value through AdapterValues::setValue; in
 * reverse, rows are merged into the records already in the target. With a `fieldMatch`, records
 * are paired with rows by the value of a field, otherwise by their order. Position numbers start
 * at 0 and must agree with the `index` attributes.
 */
#include "legacy/webservice/Converters.h"

#include "core/common/DebugLog.h"
#include "legacy/webservice/AdapterValues.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <vector>

namespace Converters {

namespace {

const char kSeparators[] = ",-./ ";

// Parts of a date text; empty parts between separators are dropped.
std::vector<std::string> dateParts(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        // The array's closing null character is left out of the search, hence the `- 1`. A 'T' is
        // no separator, so "2014-05-06T10:00" yields "06T10:00" as its third part, which number()
        // rejects; such a text needs dateOnly first.
        if (std::find(kSeparators, kSeparators + sizeof kSeparators - 1, c) !=
            kSeparators + sizeof kSeparators - 1) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

unsigned number(const std::string& part) {
    if (part.empty()) throw std::exception();
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') throw std::exception();
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so the next multiplication starts from 65535 at most and
        // cannot overflow however long the text is.
        if (value > 0xFFFF) throw std::exception();
    }
    return value;
}

// Takes digits, a full English month name or its first three letters, in any case: "5", "May" and
// "SEP" pass, "sept" throws. The part must not be empty, which dateParts ensures.
unsigned month(const std::string& part) {
    if (std::isdigit(static_cast<unsigned char>(part[0]))) return number(part);
    static const char* const kNames[] = {"january",   "february", "march",    "april",
                                         "may",       "june",     "july",     "august",
                                         "september", "october",  "november", "december"};
    std::string lower(part);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (unsigned i = 0; i < 12; ++i) {
        const std::string name(kNames[i]);
        if (lower == name || lower == name.substr(0, 3)) return i + 1;
    }
    throw std::exception();
}

unsigned daysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when divisible by 400: February has 29 days in 2000 and 28
    // in 1900. The month must already be known to lie in 1 to 12, as it indexes the table.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// For "laps.lap" this gives "lap" and withoutLastStep gives "laps". A single step comes back whole
// from both, so it names the container as well as its children.
std::string lastStep(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// The path without its last step; the whole path when it has a single step.
std::string withoutLastStep(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// A template so that one body serves const and mutable lists. It first looks up the value
// configured for the position, then searches the records for it.
template <typename Tree>
Tree* matchingListNode(const ptree& node, Tree& list, const std::string& recordName, int position) {
    const ptree& fieldMatch = node.get_child("fieldMatch");
    const std::string field = fieldMatch.get<std::string>("<xmlattr>.name", "");
    std::string value;
    for (const auto& child : fieldMatch) {
        if (child.first != "field") continue;
        const ptree& attributes = child.second.get_child("<xmlattr>");
        // A `field` without an index reads as -1 and so matches no position, as they count from 0.
        // The first entry with the right index wins.
        if (attributes.get<int>("index", -1) == position) {
            value = attributes.get<std::string>("value", "");
            break;
        }
    }
    // An empty value counts as no match. Otherwise it would equal the empty text that stands in
    // below for records lacking the field.
    if (field.empty() || value.empty()) return nullptr;
    for (auto& record : list) {
        if (record.first == recordName &&
            record.second.template get<std::string>(field, "") == value)
            return &record.second;
    }
    return nullptr;
}

void recordsToRows(ptree& target, const ptree& source, const ptree& node,
                   const std::string& readPath, const std::string& writePath,
                   const std::string& subPath, const std::string& valueName) {
    // Fetched before the target is touched, so a missing source throws while the old rows are
    // still in place.
    const ptree& records = source.get_child(withoutLastStep(readPath));
    Helpers::buildList2D(target, node, records, lastStep(readPath), subPath, valueName, writePath);
}

// Rows and the values inside them both carry the last step of the read path as their name.
// Children of an existing record other than the values and the match field are kept.
void rowsToRecords(ptree& target, const ptree& source, const ptree& node,
                   const std::string& readPath, const std::string& writePath,
                   const std::string& subPath, const std::string& valueName,
                   const std::string& type) {
    const std::string recordName = lastStep(writePath);
    const std::string recordsPath = withoutLastStep(writePath);
    if (!target.get_child_optional(recordsPath)) target.put_child(recordsPath, ptree());
    ptree& records = target.get_child(recordsPath);
    const std::string rowName = lastStep(readPath);
    const ptree& rows = source.get_child(readPath);
    const bool matchFields = node.count("fieldMatch") != 0;

    // Without `fieldMatch` the cursor starts at the first record of this name and moves on one
    // child per row. Appending to a tree leaves its iterators valid, so once at the end the cursor
    // stays there and each further row creates a record.
    auto cursor = records.begin();
    while (cursor != records.end() && cursor->first != recordName) ++cursor;

    int position = 0;
    for (const auto& row : rows) {
        if (row.first != rowName) continue;
        ptree* record = matchFields
                            ? Helpers::getMatchingListNode(node, records, recordName, position)
                            : (cursor != records.end() ? &cursor->second : nullptr);
        const bool created = record == nullptr;
        if (created) record = &records.push_back({recordName, ptree()})->second;

        ptree* holder = record;
        if (!subPath.empty()) {
            auto found = record->get_child_optional(subPath);
            // A record just created has nothing to find, so its sub-path is added outright. An
            // existing record gets one only if it lacks it.
            holder = found && !created ? &*found : &record->add_child(subPath, ptree());
        }
        // The old values go first, so the row replaces them; otherwise each conversion would
        // lengthen the list.
        if (!created) holder->erase(valueName);

        // Stamps the record with the field value configured for this position, which lets a later
        // getMatchingListNode find a record created here. With name "sport" and value "run" at
        // index 0, the first row's record gets sport = run.
        for (const auto& match : node) {
            if (match.first != "fieldMatch") continue;
            const std::string name = match.second.get<std::string>("<xmlattr>.name", "");
            if (name.empty()) continue;
            for (const auto& field : match.second) {
                if (field.first != "field") continue;
                const ptree& attributes = field.second.get_child("<xmlattr>");
                if (attributes.get<int>("index", -1) == position) {
                    record->put(name, attributes.get<std::string>("value", ""));
                    break;
                }
            }
        }

        for (const auto& value : row.second) {
            if (value.first != rowName) continue;
            // Only the `type` of the key list matters on the way back. Any type but "string" must
            // read as a number, and one that does not throws, leaving the records handled so far
            // in the target.
            const std::string text = type == "string"
                                         ? value.second.data()
                                         : AdapterValues::toText(value.second.get_value<double>());
            holder->push_back({valueName, ptree(text)});
        }
        if (cursor != records.end()) ++cursor;
        // Counts only rows of the right name, since others are skipped before reaching this line.
        ++position;
    }
}

}  // namespace

uint16_t dateToYear(const std::string& text) {
    try {
        const std::vector<std::string> parts = dateParts(text);
        // Parts beyond the third are ignored, which is how a time after a blank drops out:
        // "2014/May/06 10:00" gives 2014.
        if (parts.size() < 3) throw std::exception();
        const unsigned year = number(parts[0]);
        const unsigned monthOfYear = month(parts[1]);
        const unsigned day = number(parts[2]);
        // The order matters: the month is checked before daysInMonth uses it as an index.
        // "2013-02-29" fails on the day, since 2013 is no leap year.
        if (year < 1400 || year > 10000 || monthOfYear < 1 || monthOfYear > 12 || day < 1 ||
            day > daysInMonth(year, monthOfYear))
            throw std::exception();
        return static_cast<uint16_t>(year);
    } catch (...) {
        // Whatever went wrong, callers see a plain std::exception.
        throw std::exception();
    }
}

std::string yearToDate(uint16_t year) {
    // The lower bound also guarantees at least four digits, so the year needs no padding.
    if (year < 1400 || year > 10000) return "1900-01-01";
    return std::to_string(year) + "-01-01";
}

// Without a 'T' the search gives `npos`, and the whole text is returned.
std::string dateOnly(const std::string& text) { return text.substr(0, text.find('T')); }

void listOfLists(ptree& target, const ptree& source, const ptree& node, bool reverse,
                 const std::string& readPath, const std::string& writePath,
                 const std::string& prefix) {
    try {
        const ptree& keyList = node.get_child("keyList").get_child("<xmlattr>");
        const std::string item = keyList.get<std::string>("item", "");
        // Splits the item path at its last dot: "track.point" looks for values named "point" under
        // "track" in each record, while "point" looks in the record itself, with an empty
        // sub-path.
        const auto dot = item.rfind('.');
        const std::string valueName = dot == std::string::npos ? item : item.substr(dot + 1);
        const std::string subPath = dot == std::string::npos ? "" : item.substr(0, dot);
        if (reverse) {
            rowsToRecords(target, source, node, readPath, writePath, subPath, valueName,
                          keyList.get<std::string>("type", ""));
        } else {
            recordsToRows(target, source, node, readPath, writePath, subPath, valueName);
        }
    } catch (const boost::property_tree::ptree_error& e) {
        // The error ends this node only. What was written before it stays in the target.
        if (reverse) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] TreeAdapter: listOfLists conversion (%s <- %s) failed with "
                         "exception: %s",
                         prefix.c_str(), writePath.c_str(), readPath.c_str(), e.what());
        } else {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[%s] TreeAdapter: listOfLists conversion (%s -> %s) failed with "
                         "exception: %s",
                         prefix.c_str(), readPath.c_str(), writePath.c_str(), e.what());
        }
    }
}

namespace Helpers {

const ptree* getMatchingListNode(const ptree& node, const ptree& list,
                                 const std::string& recordName, int position) {
    return matchingListNode(node, list, recordName, position);
}

ptree* getMatchingListNode(const ptree& node, ptree& list, const std::string& recordName,
                           int position) {
    return matchingListNode(node, list, recordName, position);
}

void buildList1D(ptree& row, const ptree& node, const ptree& holder, const std::string& valueName,
                 const std::string& rowName) {
    const ptree& attributes = node.get_child("keyList").get_child("<xmlattr>");
    for (const auto& value : holder) {
        if (value.first != valueName) continue;
        ptree single;
        // Each value is wrapped alone because setValue reads by path and would otherwise find the
        // first of the equally named values each time. The result is appended under the row's own
        // name.
        single.push_back({valueName, ptree(value.second.data())});
        AdapterValues::setValue(row, single, node, attributes, valueName, rowName, false, true, "");
    }
}

void buildList2D(ptree& target, const ptree& node, const ptree& records,
                 const std::string& recordName, const std::string& subPath,
                 const std::string& valueName, const std::string& writePath) {
    // The old rows are dropped even when no record qualifies, which leaves an empty container. For
    // "zones" the container, its rows and the values in them are all named "zones".
    ptree& rows = target.put_child(writePath, ptree());
    const std::string rowName = lastStep(writePath);
    auto addRow = [&](const ptree& record) {
        ptree& row = rows.push_back({rowName, ptree()})->second;
        const ptree& holder = subPath.empty() ? record : record.get_child(subPath);
        buildList1D(row, node, holder, valueName, rowName);
    };
    if (node.count("fieldMatch") != 0) {
        // Rows follow the configured index order, not the order of the records. The first position
        // without a record ends the loop, so a gap at index 1 hides index 2. A matched record that
        // lacks the sub-path throws, after its empty row was added.
        for (int position = 0;; ++position) {
            const ptree* record = getMatchingListNode(node, records, recordName, position);
            if (!record) break;
            addRow(*record);
        }
        return;
    }
    for (const auto& record : records) {
        if (record.first != recordName) continue;
        // Here a record without the sub-path is passed over and gets no row, so row numbers can
        // fall behind record numbers.
        if (!subPath.empty() && !record.second.get_child_optional(subPath)) continue;
        addRow(record.second);
    }
}

}  // namespace Helpers

}  // namespace Converters
