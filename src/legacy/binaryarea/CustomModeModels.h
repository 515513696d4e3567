#pragma once

#include <string>

// The model groups of the custom modes area, told apart by exact model name.
namespace Vellum {

inline bool isEgretModel(const std::string& model) { return model == "Egret" || model == "Petrel"; }

// UTF-8 text and 64-byte names in the custom modes area.
inline bool isUtf8Model(const std::string& model) {
    return model == "Moa" || model == "Bunting" || model == "Avocet" || model == "Kestrel" ||
           isEgretModel(model);
}

// More settings per custom mode and the swimming display set.
inline bool isExtendedModel(const std::string& model) {
    return model == "Grebe" || model == "Siskin" || model == "Linnet" || isUtf8Model(model);
}

// Models whose custom modes area holds no sport-mode groups.
inline bool hasNoSportModeGroups(const std::string& model) {
    return model == "Wren" || model == "SkyCuff";
}

}  // namespace Vellum
