/*
 * Builds the DATA records of a settings tree, and compares them or carries their values over. The
 * longer dataRecord sets the order of the four members, and the other builders go through it, so
 * that order holds for them too.
 */
#include "legacy/wrendisplays/DataRecord.h"

#include <utility>

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

ptree dataRecord(int index, const char* name, const char* type, const std::string& value) {
    ptree record;
    record.push_back(ptree::value_type("INDEX", ptree(std::to_string(index))));
    record.push_back(ptree::value_type("NAME", ptree(name)));
    record.push_back(ptree::value_type("TYPE", ptree(type)));
    record.push_back(ptree::value_type("VALUE", ptree(value)));
    return record;
}

ptree dataRecord(int index, const char* name, std::int32_t value) {
    return dataRecord(index, name, "uint16", std::to_string(value));
}

void appendDataRecord(ptree& node, int index, const char* name, const char* type,
                      const std::string& value) {
    node.push_back(ptree::value_type("DATA", dataRecord(index, name, type, value)));
}

void takeValue(const ptree& from, ptree& to) {
    to.put("VALUE", from.get<std::string>("VALUE", ""));
    const auto stored = from.get_child_optional(kStoredBytesKey);
    // When the source has no stored bytes, old ones in the target must go, or they would stay
    // beside a text they do not belong to.
    if (stored)
        to.put_child(kStoredBytesKey, *stored);
    else
        to.erase(kStoredBytesKey);
}

bool sameDataRecords(const ptree& a, const ptree& b) {
    // Equal sizes let the loop test only one iterator against its end. INDEX and VALUE are not
    // compared.
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != "DATA" || y->first != "DATA") return false;
        if (x->second.get<std::string>("NAME", "") != y->second.get<std::string>("NAME", "") ||
            x->second.get<std::string>("TYPE", "") != y->second.get<std::string>("TYPE", ""))
            return false;
    }
    return true;
}

}  // namespace Wren
}  // namespace Parley
