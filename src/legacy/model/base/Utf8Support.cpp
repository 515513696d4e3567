/*
 * Decides whether a watch takes UTF-8 texts: five models never do, three need firmware 1.4.0, and
 * other models do with any non-empty version.
 */
#include "legacy/model/base/Utf8Support.h"

#include <boost/lexical_cast.hpp>

#include "legacy/model/base/NspVersion.h"

namespace Vellum {

std::uint32_t versionKeyOf(const std::string& version) {
    NspVersion parsed;
    try {
        parsed.fromString(version);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
    return parsed.key();
}

bool supportsUtf8Encoding(const std::string& model, const std::string& version) {
    if (model.empty() || version.empty()) return false;
    if (model == "Wren" || model == "Siskin" || model == "Grebe" || model == "Linnet" ||
        model == "SkyCuff")
        return false;
    if (versionKeyOf(version) >= NspVersion(1, 4, 0).key()) return true;
    // An unparsable version has key 0, so it counts as too old for these three.
    return !(model == "Bunting" || model == "Avocet" || model == "Moa");
}

}  // namespace Vellum
