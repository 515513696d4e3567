/*
 * Walks a mode's displays, their fields and one level of sub-fields, passing each app object to
 * the visitor as it is met. It keeps no record of them, so callers that want distinct apps must
 * filter.
 */
#include "legacy/binaryarea/KelvorAppWalk.h"

#include "legacy/binaryarea/BinaryAreaKeys.h"

namespace Vellum {

void forEachKelvorAppInMode(const ltjson::Json& mode,
                            const std::function<void(const ltjson::Json::map&)>& visit) {
    const ltjson::Json& displays = mode[kDisplaysKey];
    if (displays.type() != ltjson::Json::ARRAY) return;
    for (const ltjson::Json& display : displays.array_items()) {
        const ltjson::Json& fields = display[kFieldsKey];
        // Apps of earlier displays have already been visited by then; the later displays are not
        // reached.
        if (fields.type() != ltjson::Json::ARRAY) return;
        for (const ltjson::Json& field : fields.array_items()) {
            const ltjson::Json& app = field[kKelvorAppKey];
            if (app.type() == ltjson::Json::OBJECT) {
                visit(app.map_items());
                continue;
            }
            const ltjson::Json& subFields = field[kFieldsKey];
            // A plain field without sub-fields is normal, so only this field is skipped.
            if (subFields.type() != ltjson::Json::ARRAY) continue;
            for (const ltjson::Json& subField : subFields.array_items()) {
                const ltjson::Json& subApp = subField[kKelvorAppKey];
                if (subApp.type() == ltjson::Json::OBJECT) visit(subApp.map_items());
            }
        }
    }
}

}  // namespace Vellum
