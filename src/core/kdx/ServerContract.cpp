/*
 * Extracts the single member name of a registration object: {"a":""} and {"a":5} both give a,
 * while {"a":"x"}, two members or unparsable text give an empty string, which callers must read as
 * a refusal.
 */
#include "core/kdx/ServerContract.h"

#include "core/common/Json.h"

namespace KDX {

std::string ServerContract::parse(const std::string& text) {
    std::string error;
    const auto contract = ltjson::Json::parse(text, error);
    if (!error.empty()) return {};
    return parse(contract);
}

std::string ServerContract::parse(const ltjson::Json& contract) {
    if (contract.type() != ltjson::Json::OBJECT) return {};
    const auto& members = contract.object_items();
    if (members.size() != 1) return {};
    const auto& value = members.front().second;
    if (value.type() == ltjson::Json::STRING && !value.string_value().empty()) return {};
    return members.front().first;
}

}  // namespace KDX
