#include "resources/legacy/SportModeSettingsWrites.h"

#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeKeys.h"

namespace Vellum {
namespace SportModes {

namespace {

KDX::Response notImplemented() { return KDX::Response(KDX::NOT_IMPLEMENTED, {}, {}, {}); }

}  // namespace

KDX::Response putSettings(SportModeAccess&, const std::string&, unsigned int, const ltjson::Json&) {
    return notImplemented();
}

KDX::Response putDisplays(SportModeAccess&, const std::string&, unsigned int, const ltjson::Json&) {
    return notImplemented();
}

bool validateApp(std::vector<unsigned long>&, const ltjson::Json&, unsigned char,
                 std::string& error) {
    error = "Not implemented";
    return false;
}

}  // namespace SportModes
}  // namespace Vellum
