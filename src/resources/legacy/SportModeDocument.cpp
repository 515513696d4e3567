/*
 * Holds the steps that sport-mode writes share: reading the document, checking a name and editing
 * the members of one mode or group. An object is an ordered list of members here, so setMember and
 * merged search it by key and keep its order. Nothing is saved; the caller does that with the
 * result.
 */
#include "resources/legacy/SportModeDocument.h"

#include "core/common/StringConversions.h"
#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SportModeAccess.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Vellum {
namespace SportModes {

std::string nameError(const ltjson::Json& name, bool utf8, unsigned char nameBytes) {
    const std::string& given = name.string_value();
    // The watch ends a name at its first zero byte: what follows would be lost, and the store
    // would no longer read as written.
    if (given.find('\0') != std::string::npos) return "Name contains a zero character (U+0000)";
    // The limit counts bytes in the watch's own encoding: "é" takes two in UTF-8 but one in
    // ISO-8859-1.
    const std::string text = utf8 ? given : Util::ConvertToISO8859(given);
    if (text.size() > nameBytes) {
        return "Name too long (max " + std::to_string(nameBytes) + " bytes)";
    }
    return {};
}

void setMember(ltjson::Json::object& object, const std::string& key, ltjson::Json value) {
    for (auto& member : object) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    object.emplace_back(key, std::move(value));
}

ltjson::Json::object merged(const ltjson::Json& stored, const Members& request) {
    ltjson::Json::object result;
    if (stored.type() == ltjson::Json::OBJECT) result = stored.object_items();
    // Stored {"A":1,"B":2} with request {"B":3,"D":4,"C":5} gives A 1, B 3, C 5, D 4.
    for (auto& member : result) {
        const auto replacement = request.find(member.first);
        if (replacement != request.end()) member.second = replacement->second;
    }
    std::vector<std::string> added;
    for (const auto& member : request) {
        const bool known = std::any_of(result.begin(), result.end(),
                                       [&](const auto& old) { return old.first == member.first; });
        if (!known) added.push_back(member.first);
    }
    std::sort(added.begin(), added.end());
    for (const auto& key : added) result.emplace_back(key, request.at(key));
    return result;
}

KDX::Response readModes(SportModeAccess& access, const std::string& serial, ltjson::Json& modes) {
    const int result = access.getModes(serial, modes);
    // On a failure the caller must return this answer and leave `modes` unused.
    if (result != DEVICE_RESULT_OK) {
        return KDX::DeviceResultResponse::error(result, "Failed to get sport modes from device");
    }
    return KDX::Response(KDX::OK, {}, {}, {});
}

}  // namespace SportModes
}  // namespace Vellum
