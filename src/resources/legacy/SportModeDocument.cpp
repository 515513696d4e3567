#include "resources/legacy/SportModeDocument.h"

#include "resources/legacy/DeviceResultResponse.h"
#include "resources/legacy/SportModeAccess.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Vellum {
namespace SportModes {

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
    if (result != DEVICE_RESULT_OK) {
        return KDX::DeviceResultResponse::error(result, "Failed to get sport modes from device");
    }
    return KDX::Response(KDX::OK, {}, {}, {});
}

}  // namespace SportModes
}  // namespace Vellum
