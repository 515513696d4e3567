#pragma once

#include <functional>

#include "core/common/Json.h"

namespace Vellum {

// Calls `visit` with the members of every app object that the display fields of one custom
// mode reference, in display, field and sub-field order, duplicates included. A field that
// references an app is not searched for sub-fields, and a display whose "Fields" is not an
// array ends the walk.
void forEachKelvorAppInMode(const ltjson::Json& mode,
                            const std::function<void(const ltjson::Json::map&)>& visit);

}  // namespace Vellum
