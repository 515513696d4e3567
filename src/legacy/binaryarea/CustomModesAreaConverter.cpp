#include "legacy/binaryarea/CustomModesAreaConverter.h"

#include <algorithm>
#include <cstdint>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/KelvorAppWalk.h"

namespace Vellum {

namespace {

void handleUniqueAppsInMode(const ltjson::Json::map& app, std::vector<uint64_t>& hashes,
                            std::vector<ltjson::Json>& apps) {
    const uint64_t hash = AppsAreaConverter::calcAppHash(app);
    if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) return;
    hashes.push_back(hash);
    apps.emplace_back(app);
}

void addAppToField(ltjson::Json::map& field, const std::vector<ltjson::Json>& apps,
                   const std::vector<uint64_t>& hashes) {
    const ltjson::Json reference = field[kKelvorAppKey];
    const ltjson::Json& index = reference[kIndexKey];
    if (reference.type() == ltjson::Json::OBJECT && index.type() == ltjson::Json::NUMBER &&
        static_cast<uint64_t>(index.int_value()) < apps.size()) {
        ltjson::Json::map app = apps[static_cast<size_t>(index.int_value())].map_items();
        const auto hash =
            std::find(hashes.begin(), hashes.end(), AppsAreaConverter::calcAppHash(app));
        if (hash != hashes.end()) app[kIndexKey] = static_cast<int>(hash - hashes.begin());
        field[kKelvorAppKey] = ltjson::Json(std::move(app));
    } else {
        field.erase(kKelvorAppKey);
    }
}

}  // namespace

bool CustomModesAreaConverter::containsApps(const ltjson::Json& json) {
    const ltjson::Json& modes = json[kCustomModesKey];
    if (modes.type() != ltjson::Json::ARRAY) return false;
    bool found = false;
    for (const ltjson::Json& mode : modes.array_items())
        forEachKelvorAppInMode(mode, [&found](const ltjson::Json::map&) { found = true; });
    return found;
}

std::vector<ltjson::Json> CustomModesAreaConverter::getAppsFromCustomModes(
    const ltjson::Json& json) {
    std::vector<ltjson::Json> apps;
    const ltjson::Json& modes = json[kCustomModesKey];
    if (json.type() != ltjson::Json::OBJECT || modes.type() != ltjson::Json::ARRAY) return apps;
    for (const ltjson::Json& mode : modes.array_items()) {
        std::vector<uint64_t> hashes;
        forEachKelvorAppInMode(
            mode, [&](const ltjson::Json::map& app) { handleUniqueAppsInMode(app, hashes, apps); });
    }
    return apps;
}

ltjson::Json CustomModesAreaConverter::addAppsToCustomModes(const ltjson::Json& json,
                                                            const std::vector<ltjson::Json>& apps) {
    std::vector<uint64_t> hashes;
    for (const ltjson::Json& app : apps) {
        const uint64_t hash = AppsAreaConverter::calcAppHash(app.map_items());
        if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    }

    ltjson::Json::array modes;
    for (const ltjson::Json& modeJson : json[kCustomModesKey].array_items()) {
        ltjson::Json::map mode = modeJson.map_items();
        ltjson::Json::array displays;
        for (const ltjson::Json& displayJson : modeJson[kDisplaysKey].array_items()) {
            ltjson::Json::map display = displayJson.map_items();
            ltjson::Json::array fields;
            for (const ltjson::Json& fieldJson : displayJson[kFieldsKey].array_items()) {
                ltjson::Json::map field = fieldJson.map_items();
                if (fieldJson[kKelvorAppKey].type() == ltjson::Json::OBJECT) {
                    addAppToField(field, apps, hashes);
                } else if (fieldJson[kFieldsKey].type() == ltjson::Json::ARRAY) {
                    ltjson::Json::array subFields;
                    for (const ltjson::Json& subFieldJson : fieldJson[kFieldsKey].array_items()) {
                        if (subFieldJson[kKelvorAppKey].type() != ltjson::Json::OBJECT) {
                            subFields.push_back(subFieldJson);
                            continue;
                        }
                        ltjson::Json::map subField = subFieldJson.map_items();
                        addAppToField(subField, apps, hashes);
                        subFields.emplace_back(std::move(subField));
                    }
                    field[kFieldsKey] = std::move(subFields);
                }
                fields.emplace_back(std::move(field));
            }
            display[kFieldsKey] = std::move(fields);
            displays.emplace_back(std::move(display));
        }
        mode[kDisplaysKey] = std::move(displays);
        modes.emplace_back(std::move(mode));
    }
    ltjson::Json::map result = json.map_items();
    result[kCustomModesKey] = std::move(modes);
    return ltjson::Json(std::move(result));
}

}  // namespace Vellum
