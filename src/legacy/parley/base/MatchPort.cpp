/*
 * Decides whether a port or a property tree satisfies a catalogue rule. MatchPort hands its stored
 * rule to matchTrees, which looks up each child of the rule in the actual tree and passes both
 * values to doesntMatch, where true means a mismatch. The first mismatch or missing key ends the
 * walk with false.
 */
#include "legacy/parley/base/MatchPort.h"

#include "core/common/DebugLog.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/parley/base/PortInfo.h"

#include <exception>

namespace Parley {

namespace {

using boost::property_tree::ptree;

template <typename T>
bool doesntMatchValue(const std::string& op, const T& value, const T& bound) {
    // Each test is the negated operator with the actual value on the left: for "lt" with bound 5,
    // a value of 5 gives 5 >= 5, a mismatch.
    if (op == "eq") return value != bound;
    if (op == "ne") return value == bound;
    if (op == "lt") return value >= bound;
    if (op == "gt") return value <= bound;
    if (op == "lte") return value > bound;
    if (op == "gte") return value < bound;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MatchPort::doesntMatch: unknown operand '%s'", op.c_str());
    return false;
}

}  // namespace

bool doesntMatch(const std::string& op, const NspVersion& value, const NspVersion& bound) {
    return doesntMatchValue(op, value, bound);
}

bool doesntMatch(const std::string& op, const std::string& value, const std::string& bound) {
    return doesntMatchValue(op, value, bound);
}

bool matchTrees(const ptree& rule, const ptree& actual) {
    for (const auto& child : rule) {
        const auto found = actual.get_child_optional(ptree::path_type(child.first, '.'));
        if (!found) return false;
        const std::string op = child.second.get<std::string>("<xmlattr>.op", "eq");
        const std::string& ruleValue = child.second.data();
        const std::string& actualValue = found->data();
        // Text order would put "10" before "9", so version keys are parsed before they are
        // compared.
        if (child.first == "swVersion" || child.first == "hwVersion") {
            NspVersion bound;
            NspVersion value;
            bound.fromString(ruleValue);
            value.fromString(actualValue);
            if (doesntMatch(op, value, bound)) return false;
        } else if (ruleValue != "Any" && actualValue != "Any") {
            if (doesntMatch(op, actualValue, ruleValue)) return false;
        }
    }
    return true;
}

// A malformed version throws through to the caller here, unlike in the PortInfo overload.
bool MatchPort::match(const ptree& tree) const { return matchTrees(mMatch, tree); }

bool MatchPort::match(const PortInfo& port) const {
    // A proxy port passes whatever the rule's kind, but its tree must still match.
    if (port.getPortType() != mPortType && port.getPortType() != PORT_TYPE_PROXY) return false;
    try {
        ptree own;
        port.createMatchTree(own);
        return matchTrees(mMatch, own);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MatchPort: got exception during matching: %s", e.what());
        return false;
    }
}

}  // namespace Parley
