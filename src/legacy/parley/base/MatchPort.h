#pragma once

#include "legacy/parley/base/PortType.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

struct NspVersion;

namespace Parley {

class PortInfo;

// True when `value` does not satisfy the catalogue operator against `bound` ("eq", "ne",
// "lt", "gt", "lte", "gte"). Any other operator logs an error and lets the value pass.
bool doesntMatch(const std::string& op, const NspVersion& value, const NspVersion& bound);
// Text compares byte by byte, a prefix before the longer text.
bool doesntMatch(const std::string& op, const std::string& value, const std::string& bound);

// Whether every leaf of the rule holds in the actual tree. "swVersion" and "hwVersion" compare
// as versions (a malformed one throws boost::bad_lexical_cast); any other key as text, where
// "Any" on either side passes. A rule without children matches everything.
bool matchTrees(const boost::property_tree::ptree& rule, const boost::property_tree::ptree& actual);

// A catalogue port rule: the port kind, the driver name and the match tree of one entry.
class MatchPort {
public:
    MatchPort(PortType type, std::string driverName, boost::property_tree::ptree match)
        : mPortType(type), mDriverName(std::move(driverName)), mMatch(std::move(match)) {}

    bool match(const boost::property_tree::ptree& tree) const;
    // The port's kind must be the rule's (or the proxy kind) and its own tree must satisfy
    // the rule; a failure while comparing is logged and counts as no match.
    bool match(const PortInfo& port) const;

    PortType getPortType() const { return mPortType; }
    const std::string& getDriverName() const { return mDriverName; }
    const boost::property_tree::ptree& getMatchTree() const { return mMatch; }
    boost::property_tree::ptree& getMatchTree() { return mMatch; }

private:
    PortType mPortType;
    std::string mDriverName;
    boost::property_tree::ptree mMatch;
};

}  // namespace Parley
