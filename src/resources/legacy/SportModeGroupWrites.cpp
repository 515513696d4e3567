#include "resources/legacy/SportModeGroupWrites.h"

#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeKeys.h"

namespace Vellum {
namespace SportModes {

namespace {

KDX::Response notImplemented() { return KDX::Response(KDX::NOT_IMPLEMENTED, {}, {}, {}); }

}  // namespace

KDX::Response postGroup(SportModeAccess&, const std::string&, unsigned int, const ltjson::Json&) {
    return notImplemented();
}

KDX::Response putGroup(SportModeAccess&, const std::string&, unsigned int, const ltjson::Json&) {
    return notImplemented();
}

KDX::Response delGroup(SportModeAccess&, const std::string&, unsigned int) {
    return notImplemented();
}

bool getGroupFromBody(const ltjson::Json&, Members&) { return false; }

bool validateGroup(bool, const Members&, int, unsigned char, bool, std::string& error) {
    error = "Not implemented";
    return false;
}

bool modeExists(const ltjson::Json&, int) { return false; }

}  // namespace SportModes
}  // namespace Vellum
